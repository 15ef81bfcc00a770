// Writes Python objects as JSON text, step for step as the variant conversion does.
#include "host/py_to_json.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/json_writer.h"
#include "common/utf8.h"
#include "host/errors.h"
#include "host/py_convert.h"
#include "host/py_walker.h"

namespace rz::py {
namespace {

// The bytes being written, in a buffer grown here: each value asks for the room it may need
// once and is written at a raw cursor, with no size check per byte and no zero-filling.
class TextBuffer {
 public:
  // At least `size` writable bytes at the cursor; what is written there counts from Commit.
  char* Room(size_t size) {
    if (static_cast<size_t>(end_ - cursor_) < size) Grow(size);
    return cursor_;
  }
  void Commit(char* end) noexcept { cursor_ = end; }
  void Append(std::string_view text) { Commit(Put(Room(text.size()), text)); }

  char* Data() const noexcept { return data_.get(); }
  size_t Size() const noexcept { return static_cast<size_t>(cursor_ - data_.get()); }
  size_t Capacity() const noexcept { return static_cast<size_t>(end_ - data_.get()); }
  void Truncate(size_t size) noexcept { cursor_ = data_.get() + size; }
  void Release() noexcept { *this = TextBuffer(); }

  static char* Put(char* at, std::string_view text) noexcept {
    return static_cast<char*>(std::memcpy(at, text.data(), text.size())) + text.size();
  }

 private:
  void Grow(size_t size) {
    size_t used = Size();
    size_t capacity = std::max({Capacity() * 2, used + size, size_t{256}});
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (used) std::memcpy(bigger.get(), data_.get(), used);
    data_ = std::move(bigger);
    cursor_ = data_.get() + used;
    end_ = data_.get() + capacity;
  }

  std::unique_ptr<char[]> data_;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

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

  explicit JsonOutput(TextBuffer& bytes) : bytes_(bytes), start_(bytes.Size()) {}

  // ASCII text.
  void AppendAscii(std::string_view text) { bytes_.Append(text); }
  void AppendInteger(int64_t value) { bytes_.Commit(WriteJsonInteger(bytes_.Room(kNumberRoom), value)); }
  void AppendDouble(double value) { bytes_.Commit(WriteJsonDouble(bytes_.Room(kNumberRoom), value)); }

  void AppendStr(PyObject* str) { AppendQuotedStr(0, str, 0); }
  // A member's name: ,"name":
  void AppendMemberName(PyObject* str, bool first) { AppendQuotedStr(first ? 0 : ',', str, ':'); }

  // JSON text in UTF-8 (what the variant writer gives).
  void AppendUtf8(std::string_view json) {
    if (!IsAscii(json)) {
      ToUtf8();
      invalidUtf8_ = invalidUtf8_ || !IsValidUtf8(json);
    }
    bytes_.Append(json);
  }

  Mark GetMark() const noexcept { return {bytes_.Size(), utf8_, latin1High_}; }
  void Rewind(Mark mark) {
    if (mark.utf8 == utf8_) {
      latin1High_ = mark.latin1High;  // what was rewound may have held the only ones
      return bytes_.Truncate(mark.size);
    }
    // Turned into UTF-8 since the mark: find where its Latin-1 characters end now.
    const char* data = bytes_.Data();
    size_t position = start_;
    for (size_t chars = start_; chars < mark.size; ++chars)
      position += static_cast<unsigned char>(data[position]) >= 0x80 ? 2 : 1;
    bytes_.Truncate(position);
  }

  // The text written, as UTF-8.
  std::string_view Utf8() {
    if (latin1High_) ToUtf8();
    return Written();
  }

  // The text written as a new str (bytes values whose text is not UTF-8 get replacement
  // characters, never an error).
  PyRef ToStr() const {
    std::string_view text = Written();
    Py_ssize_t length = static_cast<Py_ssize_t>(text.size());
    if (utf8_ && !IsAscii(text)) {
      if (invalidUtf8_) return PyRef::Steal(Checked(PyUnicode_DecodeUTF8(text.data(), length, "replace")));
      return StrFromValidUtf8(text);
    }
    // A str must have the narrowest kind its characters allow: latin1High_ says exactly
    // whether the Latin-1 text holds a character beyond ASCII (rewinding restores it).
    Py_UCS4 maxChar = !utf8_ && latin1High_ ? 255 : 127;
    PyRef str = PyRef::Steal(Checked(PyUnicode_New(length, maxChar)));
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
  }

 private:
  std::string_view Written() const noexcept { return {bytes_.Data() + start_, bytes_.Size() - start_}; }

  // `before` "str" `after`, where a zero byte stands for no character.
  void AppendQuotedStr(char before, PyObject* str, char after) {
    if (const char* data = NarrowData(str)) {
      std::string_view text(data, static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
      if (text.size() <= kJsonChunk) {  // the common case: one request for room
        char* p = bytes_.Room(kEscapedRoomPerByte * text.size() + 4);
        *p = before;
        p = WriteJsonQuoted(p + (before != 0), text);
        *p = after;
        return bytes_.Commit(p + (after != 0));
      }
      OpenQuote(before);
      for (size_t from = 0; from < text.size(); from += kJsonChunk) {
        std::string_view chunk = text.substr(from, kJsonChunk);
        bytes_.Commit(WriteJsonStringContent(bytes_.Room(kEscapedRoomPerByte * chunk.size()), chunk));
      }
      return CloseQuote(after);
    }
    ToUtf8();
    OpenQuote(before);
    AppendUtf8Content(str);
    CloseQuote(after);
  }

  void OpenQuote(char before) {
    char* p = bytes_.Room(2);
    *p = before;
    p += before != 0;
    *p++ = '"';
    bytes_.Commit(p);
  }
  void CloseQuote(char after) {
    char* p = bytes_.Room(2);
    *p++ = '"';
    *p = after;
    bytes_.Commit(p + (after != 0));
  }

  // The escaped content of a str of any kind in UTF-8, encoded from its own storage (no UTF-8 copy
  // is cached in the caller's object), a chunk of characters at a time. A lone surrogate has no
  // UTF-8 form: the same error the UTF-8 encoder raises, which fails the conversion.
  void AppendUtf8Content(PyObject* str) {
    size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
    const void* data = PyUnicode_DATA(str);
    int kind = PyUnicode_KIND(str);
    for (size_t from = 0; from < length; from += kJsonChunk) {
      size_t count = std::min(length - from, kJsonChunk);
      char* p = bytes_.Room(kEscapedRoomPerByte * count);  // a character takes at most 4 bytes, or an escape
      if (kind == PyUnicode_1BYTE_KIND)
        p = WriteJsonWideContent(p, static_cast<const Py_UCS1*>(data) + from, count);
      else if (kind == PyUnicode_2BYTE_KIND)
        p = WriteJsonWideContent(p, static_cast<const Py_UCS2*>(data) + from, count);
      else
        p = WriteJsonWideContent(p, static_cast<const Py_UCS4*>(data) + from, count);
      if (!p) {
        Py_ssize_t size = 0;
        (void)PyUnicode_AsUTF8AndSize(str, &size);  // sets the encoder's error
        throw EConversionFailed();
      }
      bytes_.Commit(p);
    }
  }

  // The storage of a str that can be written as it is: ASCII, or Latin-1 while the text is.
  // Escapes touch only ASCII characters.
  const char* NarrowData(PyObject* str) {
    if (!PyUnicode_IS_ASCII(str) && (utf8_ || PyUnicode_KIND(str) != PyUnicode_1BYTE_KIND)) return nullptr;
    latin1High_ |= !PyUnicode_IS_ASCII(str);
    return static_cast<const char*>(PyUnicode_DATA(str));
  }

  // Re-encodes the Latin-1 text written so far as UTF-8, in place, from its end backwards.
  void ToUtf8() {
    if (utf8_) return;
    utf8_ = true;
    if (!latin1High_) return;
    size_t size = bytes_.Size(), high = 0;
    for (size_t i = start_; i < size; ++i) high += static_cast<unsigned char>(bytes_.Data()[i]) >= 0x80;
    bytes_.Room(high);
    char* data = bytes_.Data();
    char* to = data + size + high;
    bytes_.Commit(to);
    for (size_t i = size; i-- > start_;) {
      unsigned char byte = static_cast<unsigned char>(data[i]);
      if (byte < 0x80) {
        *--to = static_cast<char>(byte);
      } else {
        *--to = static_cast<char>(0x80 | (byte & 0x3F));
        *--to = static_cast<char>(0xC0 | (byte >> 6));
      }
    }
  }

  // Our own text is valid UTF-8, whose characters and widest one are known in one quick pass:
  // the str is made at its final kind and filled, with none of the decoder's checks and regrowth.
  static PyRef StrFromValidUtf8(std::string_view text) {
    Utf8Measure measure = MeasureValidUtf8(text);
    PyRef str = PyRef::Steal(Checked(PyUnicode_New(static_cast<Py_ssize_t>(measure.characters), measure.maxCharacter)));
    void* data = PyUnicode_DATA(str.get());
    switch (PyUnicode_KIND(str.get())) {
      case PyUnicode_1BYTE_KIND:
        DecodeValidUtf8(text, static_cast<Py_UCS1*>(data));
        break;
      case PyUnicode_2BYTE_KIND:
        DecodeValidUtf8(text, static_cast<Py_UCS2*>(data));
        break;
      default:
        DecodeValidUtf8(text, static_cast<Py_UCS4*>(data));
        break;
    }
    return str;
  }

  TextBuffer& bytes_;
  size_t start_;
  bool utf8_ = false;
  bool invalidUtf8_ = false;  // UTF-8 text given to AppendUtf8 held bytes outside UTF-8 (bytes values)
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
    out_.AppendInteger(value);
    return {};
  }
  Written Double(double value) {
    out_.AppendDouble(value);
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

  Container BeginArray(size_t) { return Open("["); }
  void NextItem(Container&, size_t index) {
    if (index) out_.AppendAscii(",");
  }
  void AddItem(Container&, Written&&) {}
  Written EndArray(Container&&) { return Append("]"); }
  Container BeginObject(size_t) { return Open("{"); }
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
  Written Append(std::string_view text) {
    out_.AppendAscii(text);
    return {};
  }
  Container Open(std::string_view bracket) {
    out_.AppendAscii(bracket);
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
  TextBuffer buffer;
  JsonOutput output(buffer);
  WriteJson(output, object);
  out.append(output.Utf8());
}

PyRef PyObjectToJsonStr(PyObject* object) {
  // The text is built in a buffer kept per thread, so that small documents allocate nothing but
  // their result; a conversion that runs Python code which writes JSON again gets its own.
  struct Buffer {
    TextBuffer text;
    bool busy = false;
  };
  thread_local Buffer shared;
  Buffer local;
  Buffer& buffer = shared.busy ? local : shared;
  buffer.busy = true;
  buffer.text.Truncate(0);
  struct Release {
    Buffer& buffer;
    ~Release() {
      buffer.busy = false;
      if (buffer.text.Capacity() > (4u << 20)) buffer.text.Release();  // keep no huge buffer
    }
  } release{buffer};
  JsonOutput output(buffer.text);
  WriteJson(output, object);
  return output.ToStr();
}

}  // namespace rz::py
