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

using simdjson::dom::element;
using simdjson::dom::element_type;
using rz::Unwrap;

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

PyObject* ToPy(element value, KeyCache& keys) {
  switch (value.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array array = Unwrap(value.get_array());
      PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (element item : array) {
        PyObject* converted = ToPy(item, keys);
        if (!converted) return nullptr;
        PyList_SET_ITEM(list.get(), i++, converted);
      }
      return list.release();
    }
    case element_type::OBJECT: {
      PyRef dict = PyRef::Steal(PyDict_New());
      if (!dict) return nullptr;
      for (simdjson::dom::key_value_pair member : Unwrap(value.get_object())) {
        PyRef key = PyRef::Steal(keys.Get(member.key));
        PyRef item = PyRef::Steal(key ? ToPy(member.value, keys) : nullptr);
        if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    case element_type::INT64:
      return PyLong_FromLongLong(Unwrap(value.get_int64()));
    case element_type::UINT64:
      // Beyond the signed 64-bit range the document keeps a double.
      return PyFloat_FromDouble(static_cast<double>(Unwrap(value.get_uint64())));
    case element_type::DOUBLE:
      return PyFloat_FromDouble(Unwrap(value.get_double()));
    case element_type::STRING:
      return NewStr(Unwrap(value.get_string()));
    case element_type::BOOL:
      return PyBool_FromLong(Unwrap(value.get_bool()));
    case element_type::NULL_VALUE:
      break;
  }
  return NewRef(Py_None);
}

}  // namespace

PyRef JsonTextToPyObject(std::string_view json) {
  element root = ParseJsonElement(json);
  KeyCache keys;
  GcPause noCollection;
  PyRef result = PyRef::Steal(ToPy(root, keys));
  if (!result) throw EPythonErrorAlreadySet();
  return result;
}

}  // namespace rz::py
