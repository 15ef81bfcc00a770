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

// A str of any kind as a JSON string in UTF-8, encoded from its own storage (no UTF-8 copy is
// cached in the caller's object). A lone surrogate has no UTF-8 form: the same error the UTF-8
// encoder raises.
void AppendStrUtf8(std::string& out, PyObject* str) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const void* data = PyUnicode_DATA(str);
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

// The JSON text being written. It stays Latin-1 (a byte per character: the layout of the str it
// becomes) while every character fits, which spares decoding the result; the first character
// beyond Latin-1 turns what is written into UTF-8 for good. ASCII is the same in both.
class JsonOutput {
 public:
  struct Mark {
    size_t size;
    bool utf8;
    bool latin1High;
  };

  explicit JsonOutput(std::string& bytes) : bytes_(bytes), start_(bytes.size()) {}

  // For ASCII text only.
  std::string& Ascii() noexcept { return bytes_; }

  void AppendStr(PyObject* str) {
    if (const char* data = NarrowData(str))
      return AppendJsonString(bytes_, std::string_view(data, static_cast<size_t>(PyUnicode_GET_LENGTH(str))));
    ToUtf8();
    AppendStrUtf8(bytes_, str);
  }

  // A member's name: ,"name":
  void AppendMemberName(PyObject* str, bool first) {
    if (const char* data = NarrowData(str)) {
      std::string_view name(data, static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
      return AppendJsonMemberName(bytes_, name, first);
    }
    ToUtf8();
    if (!first) bytes_.push_back(',');
    AppendStrUtf8(bytes_, str);
    bytes_.push_back(':');
  }

  // JSON text in UTF-8 (what the variant writer gives).
  void AppendUtf8(std::string_view json) {
    if (!IsAscii(json)) ToUtf8();
    bytes_.append(json);
  }

  Mark GetMark() const noexcept { return {bytes_.size(), utf8_, latin1High_}; }
  void Rewind(Mark mark) {
    if (mark.utf8 == utf8_) {
      latin1High_ = mark.latin1High;  // what was rewound may have held the only ones
      return bytes_.resize(mark.size);
    }
    // Turned into UTF-8 since the mark: find where its Latin-1 characters end now.
    size_t position = start_;
    for (size_t chars = start_; chars < mark.size; ++chars)
      position += static_cast<unsigned char>(bytes_[position]) >= 0x80 ? 2 : 1;
    bytes_.resize(position);
  }

  // The text written as UTF-8.
  void FinishUtf8() {
    if (latin1High_) ToUtf8();
  }

  // The text written as a new str (bytes values whose text is not UTF-8 get replacement
  // characters, never an error).
  PyRef ToStr() const {
    std::string_view text(bytes_.data() + start_, bytes_.size() - start_);
    Py_ssize_t length = static_cast<Py_ssize_t>(text.size());
    if (utf8_ && !IsAscii(text))
      return PyRef::Steal(Checked(PyUnicode_DecodeUTF8(text.data(), length, "replace")));
    // A str must have the narrowest kind its characters allow: latin1High_ says exactly
    // whether the Latin-1 text holds a character beyond ASCII (rewinding restores it).
    Py_UCS4 maxChar = !utf8_ && latin1High_ ? 255 : 127;
    PyRef str = PyRef::Steal(Checked(PyUnicode_New(length, maxChar)));
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
  }

 private:
  // The storage of a str that can be written as it is: ASCII, or Latin-1 while the text is.
  // Escapes touch only ASCII characters.
  const char* NarrowData(PyObject* str) {
    if (!PyUnicode_IS_ASCII(str) && (utf8_ || PyUnicode_KIND(str) != PyUnicode_1BYTE_KIND)) return nullptr;
    latin1High_ |= !PyUnicode_IS_ASCII(str);
    return static_cast<const char*>(PyUnicode_DATA(str));
  }

  void ToUtf8() {
    if (utf8_) return;
    utf8_ = true;
    if (!latin1High_) return;
    std::string latin1 = bytes_.substr(start_);
    bytes_.resize(start_);
    for (char c : latin1) {
      unsigned char byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        bytes_.push_back(c);
      } else {
        bytes_.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        bytes_.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
      }
    }
  }

  std::string& bytes_;
  size_t start_;
  bool utf8_ = false;
  bool latin1High_ = false;  // the Latin-1 text holds a character from 0x80 to 0xFF
};

// JSON text written as the walk of PyObjectToVariant goes, the same text that writing the
// variant it makes would give.
class JsonTextSink {
 public:
  static constexpr bool kReplacesMembers = false;
  struct Written {};
  struct Container {
    bool empty = true;
  };

  explicit JsonTextSink(JsonOutput& out) : out_(out) {}

  Written Null() { return Append("null"); }
  Written Boolean(bool value) { return Append(value ? "true" : "false"); }
  Written Integer(int64_t value) {
    AppendJsonInteger(out_.Ascii(), value);
    return {};
  }
  Written Double(double value) {
    AppendJsonDouble(out_.Ascii(), value);
    return {};
  }
  Written Str(PyObject* str) {
    out_.AppendStr(str);
    return {};
  }
  Written Engine(Variant&& value) {
    out_.AppendUtf8(VariantToJson(value));
    return {};
  }
  Written Text(const std::string& text) {
    std::string json;
    AppendJsonString(json, text);
    out_.AppendUtf8(json);
    return {};
  }

  Container BeginArray(size_t) { return Open('['); }
  void NextItem(Container&, size_t index) {
    if (index) out_.Ascii().push_back(',');
  }
  void AddItem(Container&, Written&&) {}
  Written EndArray(Container&&) { return Append("]"); }
  Container BeginObject(size_t) { return Open('{'); }
  Written MemberName(Container& object, PyObject* key) {
    if (PyUnicode_GET_LENGTH(key) == 0) throw EPelkException("Empty member name");
    out_.AppendMemberName(key, object.empty);
    object.empty = false;
    return {};
  }
  void AddMember(Container&, Written&&, Written&&) {}
  Written EndObject(Container&&) { return Append("}"); }

  JsonOutput::Mark Mark() { return out_.GetMark(); }
  void Rewind(JsonOutput::Mark mark) { out_.Rewind(mark); }

 private:
  Written Append(const char* text) {
    out_.Ascii().append(text);
    return {};
  }
  Container Open(char bracket) {
    out_.Ascii().push_back(bracket);
    return {};
  }

  JsonOutput& out_;
};

void WriteJson(JsonOutput& out, PyObject* object) {
  JsonTextSink sink(out);
  PyValueWalker<JsonTextSink>(sink).Convert(object);
}

}  // namespace

void AppendPyObjectJson(std::string& out, PyObject* object) {
  JsonOutput output(out);
  WriteJson(output, object);
  output.FinishUtf8();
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
  JsonOutput output(buffer.text);
  WriteJson(output, object);
  return output.ToStr();
}

}  // namespace rz::py
