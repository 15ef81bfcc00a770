// Walks the parser's tape into Python objects.
#include "host/json_to_py.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/text/short_words.h"
#include "common/values/json_reader.h"
#include "common/values/json_writer.h"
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

// Member names repeat across the objects of a document and across documents, and so do short
// values (kinds, states, small words): each distinct short text becomes one str, shared by every
// place that uses it and kept between calls, which spares making and freeing it each time and
// computing a name's hash more than once. Each table is the process's, guarded by the interpreter
// lock (the module serves one interpreter for the life of the process); a text that collides
// with another takes its slot. The strs are never released: at most kSize short ones per table.
// Names and values have tables of their own, so that the many distinct values of a large
// document never push out the few names it repeats.
template <size_t kLongest>
class StrCache {
 public:
  // A new reference to the str of `text`.
  static PyObject* Get(std::string_view text) {
#ifdef Py_GIL_DISABLED
    return NewStr(text);
#else
    if (text.size() > kLongest) return NewStr(text);
    Slot& slot = Slots()[Hash(text) & (kSize - 1)];
    if (slot.str && slot.length == text.size() && SameText(slot.text, text.data(), text.size()))
      return NewRef(slot.str);
    PyObject* str = NewStr(text);
    if (!str) return nullptr;
    PyRef::Steal(slot.str);  // the colliding text gives up its place
    slot.str = NewRef(str);
    slot.length = static_cast<uint8_t>(text.size());
    std::memcpy(slot.text, text.data(), text.size());
    return str;
#endif
  }

 private:
  static constexpr size_t kSize = 1024;
  struct Slot {
    PyObject* str = nullptr;
    uint8_t length = 0;
    char text[kLongest] = {};
  };

  static Slot* Slots() {
    static constinit Slot slots[kSize];  // plain data: nothing runs at exit, when Python is gone
    return slots;
  }

  static size_t Hash(std::string_view text) noexcept {
    uint64_t hash = text.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) hash = (hash ^ Load64(text.data() + i)) * 0x100000001B3ull;
    // The last bytes, read as one word (overlapping the previous one when the text is longer).
    uint64_t tail = text.size() < 8 ? ShortTextWord(text.data(), text.size(), 0)
                    : i == text.size() ? 0
                                       : Load64(text.data() + text.size() - 8);
    hash = (hash ^ tail) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(hash >> 32);
  }
};

using NameCache = StrCache<55>;
using ValueCache = StrCache<15>;

// Python objects from parsed JSON: objects dicts (a later duplicate name replacing the earlier
// value in its place), arrays lists, strings str.
struct PyBuilder {

  PyRef Null() { return PyRef::Borrow(Py_None); }
  PyRef Boolean(bool value) { return PyRef::Borrow(value ? Py_True : Py_False); }
  PyRef Integer(int64_t value) { return PyRef::Steal(Checked(PyLong_FromLongLong(value))); }
  PyRef Unsigned(uint64_t value) { return PyRef::Steal(Checked(PyLong_FromUnsignedLongLong(value))); }
  PyRef Double(double value) { return PyRef::Steal(Checked(PyFloat_FromDouble(value))); }
  // As Python reads JSON: an integer of any size, a decimal past the double range an infinity.
  PyRef OutsizeNumber(std::string_view text) {
    if (!IsIntegerText(text)) return Double(OutsizeNumberToDouble(text));
    std::string digits(text);
    return PyRef::Steal(Checked(PyLong_FromString(digits.c_str(), nullptr, 10)));
  }
  PyRef String(std::string_view text) { return PyRef::Steal(Checked(ValueCache::Get(text))); }

  PyRef BeginArray(size_t count) { return PyRef::Steal(Checked(PyList_New(static_cast<Py_ssize_t>(count)))); }
  void AddItem(PyRef& list, size_t index, PyRef&& item) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
  }
  PyRef EndArray(PyRef&& list) { return std::move(list); }
  PyRef BeginObject(size_t count) {
    return PyRef::Steal(Checked(NewDictForItems(static_cast<Py_ssize_t>(count))));
  }
  void AddMember(PyRef& dict, std::string_view name, PyRef&& value) {
    PyRef key = PyRef::Steal(Checked(NameCache::Get(name)));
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
  return WalkJson(parsed, builder);
}

}  // namespace rz::py
