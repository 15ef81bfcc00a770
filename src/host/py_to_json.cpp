// Writes Python objects as JSON text, step for step as the variant conversion does.
#include "host/py_to_json.h"

#include <cstring>

#include "common/json_writer.h"
#include "host/errors.h"
#include "host/py_convert.h"
#include "host/py_walker.h"

namespace rz::py {
namespace {

void AppendUtf8(std::string& out, Py_UCS4 c) {
  if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

// A str as a JSON string, encoded to UTF-8 from its own storage (no UTF-8 copy is cached in the
// caller's object). A lone surrogate has no UTF-8 form: the same error the UTF-8 encoder raises.
void AppendStr(std::string& out, PyObject* str) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const void* data = PyUnicode_DATA(str);
  if (PyUnicode_IS_ASCII(str)) {
    AppendJsonString(out, std::string_view(static_cast<const char*>(data), static_cast<size_t>(length)));
    return;
  }
  int kind = PyUnicode_KIND(str);
  out.push_back('"');
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      char byte = static_cast<char>(c);
      AppendJsonStringContent(out, std::string_view(&byte, 1));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      Py_ssize_t size = 0;
      (void)PyUnicode_AsUTF8AndSize(str, &size);  // sets the encoder's error for the fallback
      throw EPythonErrorAlreadySet();
    } else {
      AppendUtf8(out, c);
    }
  }
  out.push_back('"');
}

// JSON text written as the walk of PyObjectToVariant goes, the same text that writing the
// variant it makes would give.
class JsonTextSink {
 public:
  static constexpr bool kReplacesMembers = false;
  struct Written {};
  struct Container {
    bool empty = true;
  };

  explicit JsonTextSink(std::string& out) : out_(out) {}

  Written Null() { return Append("null"); }
  Written Boolean(bool value) { return Append(value ? "true" : "false"); }
  Written Integer(int64_t value) {
    AppendJsonInteger(out_, value);
    return {};
  }
  Written Double(double value) {
    AppendJsonDouble(out_, value);
    return {};
  }
  Written Str(PyObject* str) {
    AppendStr(out_, str);
    return {};
  }
  Written Engine(Variant&& value) {
    AppendVariantJson(out_, value);
    return {};
  }
  Written Text(const std::string& text) {
    AppendJsonString(out_, text);
    return {};
  }

  Container BeginArray(size_t) {
    out_.push_back('[');
    return {};
  }
  void NextItem(Container&, size_t index) {
    if (index) out_.push_back(',');
  }
  void AddItem(Container&, Written&&) {}
  Written EndArray(Container&&) { return Append("]"); }
  Container BeginObject(size_t) {
    out_.push_back('{');
    return {};
  }
  Written MemberName(Container& object, PyObject* key) {
    if (PyUnicode_GET_LENGTH(key) == 0) throw EPelkException("Empty member name");
    if (!object.empty) out_.push_back(',');
    object.empty = false;
    AppendStr(out_, key);
    out_.push_back(':');
    return {};
  }
  void AddMember(Container&, Written&&, Written&&) {}
  Written EndObject(Container&&) { return Append("}"); }

  size_t Mark() { return out_.size(); }
  void Rewind(size_t mark) { out_.resize(mark); }

 private:
  Written Append(const char* text) {
    out_.append(text);
    return {};
  }

  std::string& out_;
};

}  // namespace

void AppendPyObjectJson(std::string& out, PyObject* object) {
  JsonTextSink sink(out);
  PyValueWalker<JsonTextSink>(sink).Convert(object);
}

PyRef PyObjectToJsonStr(PyObject* object) {
  // The text is built in a buffer kept per thread, so that small documents allocate nothing but
  // their result; a conversion that runs Python code which writes JSON again gets its own.
  struct Buffer {
    std::string text;
    bool busy = false;
  };
  thread_local Buffer shared;
  Buffer local;
  Buffer& buffer = shared.busy ? local : shared;
  buffer.busy = true;
  buffer.text.clear();
  struct Release {
    Buffer& buffer;
    ~Release() {
      buffer.busy = false;
      if (buffer.text.capacity() > (4u << 20)) buffer.text = std::string();  // keep no huge buffer
    }
  } release{buffer};
  AppendPyObjectJson(buffer.text, object);
  const std::string& text = buffer.text;
  if (IsAscii(text)) {
    PyRef str = PyRef::Steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    if (!str) throw EPythonErrorAlreadySet();
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
  }
  // Bytes values may hold text that is not UTF-8: those bytes are replaced, never fatal.
  PyRef str = PyRef::Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!str) throw EPythonErrorAlreadySet();
  return str;
}

}  // namespace rz::py
