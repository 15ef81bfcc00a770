// Walks the parser's tape into Python objects.
#include "host/json_to_py.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/short_words.h"
#include "host/errors.h"

namespace rz::py {
namespace {

PyObject* NewStr(std::string_view text) {
  if (IsAscii(text)) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (!str) return nullptr;
    char* data = static_cast<char*>(PyUnicode_DATA(str));
    if (text.size() < 16) {
      CopyShortText(data, text.data(), text.size());
    } else {
      std::memcpy(data, text.data(), text.size());
    }
    return str;
  }
  // The parser has validated the UTF-8 already.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

// Member names repeat across the objects of a document and across documents: each distinct
// short name becomes one str, shared by every dict that uses it and kept between calls, so that
// its hash is computed once. The table is the process's, guarded by the interpreter lock (the
// module serves one interpreter for the life of the process); a name that collides with another
// takes its slot. The strs are never released: at most kSize short ones.
class KeyCache {
 public:
  // A new reference to the str of `name`.
  static PyObject* Get(std::string_view name) {
#ifdef Py_GIL_DISABLED
    return NewStr(name);
#else
    if (name.size() > kLongest) return NewStr(name);
    Slot& slot = Slots()[Hash(name) & (kSize - 1)];
    if (slot.key && slot.length == name.size() && SameText(slot.name, name.data(), name.size()))
      return NewRef(slot.key);
    PyObject* key = NewStr(name);
    if (!key) return nullptr;
    PyRef::Steal(slot.key);  // the colliding name gives up its place
    slot.key = NewRef(key);
    slot.length = static_cast<uint8_t>(name.size());
    std::memcpy(slot.name, name.data(), name.size());
    return key;
#endif
  }

 private:
  static constexpr size_t kSize = 1024;
  static constexpr size_t kLongest = 55;
  struct Slot {
    PyObject* key = nullptr;
    uint8_t length = 0;
    char name[kLongest];
  };

  static Slot* Slots() {
    static Slot slots[kSize];  // plain data: nothing runs at exit, when Python is gone
    return slots;
  }

  static size_t Hash(std::string_view name) noexcept {
    uint64_t hash = name.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) hash = (hash ^ Load64(name.data() + i)) * 0x100000001B3ull;
    // The last bytes, read as one word (overlapping the previous one when the name is longer).
    uint64_t tail = name.size() < 8 ? ShortTextWord(name.data(), name.size(), 0)
                    : i == name.size() ? 0
                                       : Load64(name.data() + name.size() - 8);
    hash = (hash ^ tail) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(hash >> 32);
  }
};

// Python objects from parsed JSON: objects dicts (a later duplicate name replacing the earlier
// value in its place), arrays lists, strings str.
struct PyBuilder {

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
  PyRef BeginObject(size_t count) {
    return PyRef::Steal(Checked(NewDictForItems(static_cast<Py_ssize_t>(count))));
  }
  void AddMember(PyRef& dict, std::string_view name, PyRef&& value) {
    PyRef key = PyRef::Steal(Checked(KeyCache::Get(name)));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw EPythonErrorAlreadySet();
  }
  PyRef EndObject(PyRef&& dict) { return std::move(dict); }
};

}  // namespace

PyRef JsonTextToPyObject(std::string_view json) {
  ParsedJson parsed(json);
  // The pause pays off for a large tree, which the collector would traverse over and over as it
  // grows; for a small one it costs more than it saves.
  constexpr size_t kLargeText = 4096;
  std::optional<GcPause> noCollection;
  if (json.size() >= kLargeText) noCollection.emplace();
  PyBuilder builder;
  return WalkJson(parsed.Root(), builder);
}

}  // namespace rz::py
