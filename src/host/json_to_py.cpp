// Walks the parser's tape into Python objects.
#include "host/json_to_py.h"

#include <cstring>
#include <functional>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "host/errors.h"

namespace rz::py {
namespace {

PyObject* NewStr(std::string_view text) {
  if (IsAscii(text)) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (str) std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    return str;
  }
  // The parser has validated the UTF-8 already.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

// Member names repeat across the objects of a document: each distinct name becomes one str,
// shared by every dict that uses it (as Python's own json module does). The table is kept per
// thread between calls and its entries are told apart by a generation number, so that a small
// document pays nothing for setting it up; the strs are released at the end of each walk.
class KeyCache {
 public:
  KeyCache() : table_(Acquire()) {}
  ~KeyCache() {
    if (!table_) return;
    for (uint16_t slot : table_->used) PyRef::Steal(table_->slots[slot].key);
    table_->used.clear();
    ++table_->generation;
    table_->busy = false;
  }
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // A new reference to the str of `name`.
  PyObject* Get(std::string_view name) {
    if (!table_ || name.size() > kLongest) return NewStr(name);
    Slot& entry = table_->slots[std::hash<std::string_view>()(name) & (kSize - 1)];
    bool current = entry.generation == table_->generation;
    if (current && entry.name == name) return NewRef(entry.key);
    PyObject* key = NewStr(name);
    if (!key) return nullptr;
    if (current) PyRef::Steal(entry.key);  // a colliding name gives up its place
    else table_->used.push_back(static_cast<uint16_t>(&entry - table_->slots));
    entry = {name, NewRef(key), table_->generation};  // name points into the parser's buffer
    return key;
  }

 private:
  static constexpr size_t kSize = 1024;
  static constexpr size_t kLongest = 64;
  struct Slot {
    std::string_view name;
    PyObject* key = nullptr;
    uint64_t generation = 0;
  };
  struct Table {
    Slot slots[kSize];
    std::vector<uint16_t> used;
    uint64_t generation = 1;
    bool busy = false;
  };

  // This thread's table, or none while a walk on this thread is already using it (a finaliser
  // run by the collector in the middle of a walk may parse JSON too).
  static Table* Acquire() {
    thread_local Table table;
    if (table.busy) return nullptr;
    table.busy = true;
    return &table;
  }

  Table* table_;
};

// Python objects from parsed JSON: objects dicts (a later duplicate name replacing the earlier
// value in its place), arrays lists, strings str.
struct PyBuilder {
  KeyCache& keys;

  PyRef Null() { return PyRef::Borrow(Py_None); }
  PyRef Boolean(bool value) { return PyRef::Borrow(value ? Py_True : Py_False); }
  PyRef Integer(int64_t value) { return PyRef::Steal(Checked(PyLong_FromLongLong(value))); }
  PyRef Double(double value) { return PyRef::Steal(Checked(PyFloat_FromDouble(value))); }
  PyRef String(std::string_view text) { return PyRef::Steal(Checked(NewStr(text))); }

  PyRef BeginArray(size_t count) { return PyRef::Steal(Checked(PyList_New(static_cast<Py_ssize_t>(count)))); }
  void AddItem(PyRef& list, size_t index, PyRef&& item) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
  }
  PyRef EndArray(PyRef&& list) { return std::move(list); }
  PyRef BeginObject(size_t) { return PyRef::Steal(Checked(PyDict_New())); }
  void AddMember(PyRef& dict, std::string_view name, PyRef&& value) {
    PyRef key = PyRef::Steal(Checked(keys.Get(name)));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw EPythonErrorAlreadySet();
  }
  PyRef EndObject(PyRef&& dict) { return std::move(dict); }
};

}  // namespace

PyRef JsonTextToPyObject(std::string_view json) {
  ParsedJson parsed(json);
  KeyCache keys;
  GcPause noCollection;
  PyBuilder builder{keys};
  return WalkJson(parsed.Root(), builder);
}

}  // namespace rz::py
