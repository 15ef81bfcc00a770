// Writes Python objects as JSON text, step for step as the variant conversion does.
#include "host/py_to_json.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/values/json_writer.h"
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

// The JSON text being written, in the layout of the str it becomes: a character per 1, 2 or 4
// bytes, the narrowest that holds every character written so far. A wider character widens what
// is written, in place, once; the str is then made by a copy, with no encoding or decoding.
class JsonOutput {
 public:
  // The widest kind of character written: what the str's kind must be.
  enum class Width : uint8_t { kAscii, kLatin1, kUcs2, kUcs4 };
  struct Mark {
    size_t characters;
    Width widest;
  };

  explicit JsonOutput(TextBuffer& bytes) : bytes_(bytes) { bytes_.Truncate(0); }

  // ASCII text: inline where the text is known, for the one-byte layout; the wider ones take a call.
  [[gnu::always_inline]] void AppendAscii(std::string_view text) {
    if (unitShift_ == 0) return bytes_.Append(text);
    AppendWidenedAscii(text);
  }
  // An ASCII character between values (a comma, a bracket): inline for the two-byte layout too,
  // which texts beyond Latin-1 take.
  [[gnu::always_inline]] void AppendPunctuation(char c) {
    if (unitShift_ == 1) {
      auto* at = Room<uint16_t>(1);
      *at = static_cast<uint16_t>(c);
      return Commit(at + 1);
    }
    AppendAscii({&c, 1});
  }
  void AppendInteger(int64_t value) {
    AppendNumber([value](char* at) { return WriteJsonInteger(at, value); });
  }
  void AppendDouble(double value) {
    AppendNumber([value](char* at) { return WriteJsonDouble(at, value); });
  }

  void AppendStr(PyObject* str) { AppendQuotedStr(0, str, 0); }
  // A member's name: ,"name":
  void AppendMemberName(PyObject* str, bool first) { AppendQuotedStr(first ? 0 : ',', str, ':'); }

  // JSON text in UTF-8 (what the variant writer gives). Bytes values may give bytes outside UTF-8:
  // replacement characters, never an error. The bytes around them are our own ASCII, so decoding
  // each piece gives what decoding the whole text would.
  void AppendUtf8(std::string_view json) {
    if (IsAscii(json)) return AppendAscii(json);
    PyRef text = PyRef::Steal(Checked(PyUnicode_DecodeUTF8(json.data(), static_cast<Py_ssize_t>(json.size()), "replace")));
    size_t count = static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()));
    Reach(WidthOf(text.get()));
    char* at = bytes_.Room(count << unitShift_);
    WidenUnits(PyUnicode_KIND(text.get()), PyUnicode_DATA(text.get()), count, 1 << unitShift_, at);
    bytes_.Commit(at + (count << unitShift_));
  }

  Mark GetMark() const noexcept { return {Characters(), widest_}; }
  void Rewind(Mark mark) noexcept {
    // What was rewound may have held the only characters of their width: the str's kind comes
    // from widest_, the layout stays as wide as it has become.
    widest_ = mark.widest;
    bytes_.Truncate(mark.characters << unitShift_);
  }

  // The text written as a new str.
  PyRef ToStr() const {
    auto count = static_cast<Py_ssize_t>(Characters());
    int unit = 1 << unitShift_;
    if (UnitOf(widest_) < unit)  // the text that widened the layout was rewound: Python narrows it
      return PyRef::Steal(Checked(PyUnicode_FromKindAndData(unit, bytes_.Data(), count)));
    static constexpr Py_UCS4 kMaxCharacter[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};
    PyRef str = PyRef::Steal(Checked(PyUnicode_New(count, kMaxCharacter[static_cast<int>(widest_)])));
    std::memcpy(PyUnicode_DATA(str.get()), bytes_.Data(), bytes_.Size());
    return str;
  }

 private:
  static Width WidthOf(PyObject* str) noexcept {
    if (PyUnicode_IS_ASCII(str)) return Width::kAscii;
    switch (PyUnicode_KIND(str)) {
      case PyUnicode_1BYTE_KIND:
        return Width::kLatin1;
      case PyUnicode_2BYTE_KIND:
        return Width::kUcs2;
      default:
        return Width::kUcs4;
    }
  }
  static int UnitOf(Width width) noexcept { return width == Width::kUcs4 ? 4 : width == Width::kUcs2 ? 2 : 1; }
  static int ShiftOf(int unit) noexcept { return unit == 4 ? 2 : unit == 2 ? 1 : 0; }

  size_t Characters() const noexcept { return bytes_.Size() >> unitShift_; }

  template <class Out>
  Out* Room(size_t units) {
    return reinterpret_cast<Out*>(bytes_.Room(units * sizeof(Out)));
  }
  template <class Out>
  void Commit(Out* end) noexcept {
    bytes_.Commit(reinterpret_cast<char*>(end));
  }

  template <class Out>
  static Out* PutAscii(Out* at, std::string_view text) noexcept {
    for (char c : text) *at++ = static_cast<Out>(c);
    return at;
  }
  template <class Out>
  void PutAscii(std::string_view text) {
    Commit(PutAscii(Room<Out>(text.size()), text));
  }
  [[gnu::noinline]] void AppendWidenedAscii(std::string_view text) {
    if (unitShift_ == 1) return PutAscii<uint16_t>(text);
    PutAscii<uint32_t>(text);
  }

  template <class Write>
  [[gnu::always_inline]] void AppendNumber(Write write) {
    if (unitShift_ == 0) return bytes_.Commit(write(bytes_.Room(kNumberRoom)));
    char digits[kNumberRoom];
    AppendWidenedAscii({digits, static_cast<size_t>(write(digits) - digits)});
  }

  // Makes the layout wide enough for characters of `width`.
  void Reach(Width width) {
    if (width > widest_) Widen(width);
  }
  [[gnu::noinline]] void Widen(Width width) {
    widest_ = width;
    int unit = UnitOf(width);
    if (unit <= 1 << unitShift_) return;
    size_t count = Characters();
    bytes_.Room(count * static_cast<size_t>(unit - (1 << unitShift_)));
    WidenUnits(1 << unitShift_, bytes_.Data(), count, unit, bytes_.Data());
    bytes_.Commit(bytes_.Data() + count * static_cast<size_t>(unit));
    unitShift_ = ShiftOf(unit);
  }

  // `count` characters of `from` (a unit of `fromUnit` bytes each) written at `to` a unit of
  // `toUnit` bytes each; `to` may be `from` itself, widened in place from the end backwards.
  static void WidenUnits(int fromUnit, const void* from, size_t count, int toUnit, void* to) noexcept {
    if (fromUnit == toUnit) return (void)std::memmove(to, from, count * static_cast<size_t>(toUnit));
    const auto* source = static_cast<const char*>(from);
    auto* target = static_cast<char*>(to);
    for (size_t i = count; i-- > 0;) {
      uint32_t c = 0;
      if (fromUnit == 1) {
        c = static_cast<unsigned char>(source[i]);
      } else {
        uint16_t unit;
        std::memcpy(&unit, source + 2 * i, 2);
        c = unit;
      }
      if (toUnit == 2) {
        auto unit = static_cast<uint16_t>(c);
        std::memcpy(target + 2 * i, &unit, 2);
      } else {
        std::memcpy(target + 4 * i, &c, 4);
      }
    }
  }

  // `before` "str" `after`, where a zero byte stands for no character.
  void AppendQuotedStr(char before, PyObject* str, char after) {
    Reach(WidthOf(str));
    switch (unitShift_) {
      case 0:
        return AppendQuoted<uint8_t>(before, str, after);
      case 1:
        return AppendQuoted<uint16_t>(before, str, after);
      default:
        return AppendQuoted<uint32_t>(before, str, after);
    }
  }

  template <class Out>
  void AppendQuoted(char before, PyObject* str, char after) {
    size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
    if (length <= kJsonChunk) {  // the common case: one request for room
      Out* p = Room<Out>(kEscapedRoomPerByte * length + 4);
      *p = static_cast<Out>(before);
      p += before != 0;
      if constexpr (sizeof(Out) == 1) {
        p = reinterpret_cast<Out*>(WriteJsonQuoted(reinterpret_cast<char*>(p), {static_cast<const char*>(PyUnicode_DATA(str)), length}));
      } else {
        *p++ = '"';
        p = WriteContent(p, str, 0, length);
        *p++ = '"';
      }
      *p = static_cast<Out>(after);
      return Commit(p + (after != 0));
    }
    char open[] = {before, '"'};
    PutAscii<Out>(before ? std::string_view(open, 2) : std::string_view(open + 1, 1));
    for (size_t from = 0; from < length; from += kJsonChunk) {
      size_t count = std::min(length - from, kJsonChunk);
      Commit(WriteContent(Room<Out>(kEscapedRoomPerByte * count), str, from, count));
    }
    char close[] = {'"', after};
    PutAscii<Out>(std::string_view(close, after ? 2 : 1));
  }

  // The escaped content of characters [from, from + count) of a str no wider than Out. A lone
  // surrogate has no UTF-8 form: the same error the UTF-8 encoder raises, which fails the conversion.
  template <class Out>
  static Out* WriteContent(Out* at, PyObject* str, size_t from, size_t count) {
    const void* data = PyUnicode_DATA(str);
    Out* end = nullptr;
    switch (PyUnicode_KIND(str)) {
      case PyUnicode_1BYTE_KIND:
        end = WriteJsonUnitsContent(at, static_cast<const Py_UCS1*>(data) + from, count);
        break;
      case PyUnicode_2BYTE_KIND:
        if constexpr (sizeof(Out) >= 2) end = WriteJsonUnitsContent(at, static_cast<const Py_UCS2*>(data) + from, count);
        break;
      default:
        if constexpr (sizeof(Out) >= 4) end = WriteJsonUnitsContent(at, static_cast<const Py_UCS4*>(data) + from, count);
        break;
    }
    if (!end) {
      Py_ssize_t size = 0;
      (void)PyUnicode_AsUTF8AndSize(str, &size);  // sets the encoder's error
      throw EConversionFailed();
    }
    return end;
  }

  TextBuffer& bytes_;
  int unitShift_ = 0;  // the layout's unit is 1 << unitShift_ bytes
  Width widest_ = Width::kAscii;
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

  Container BeginArray(size_t) { return Open('['); }
  void NextItem(Container&, size_t index) {
    if (index) out_.AppendPunctuation(',');
  }
  void AddItem(Container&, Written&&) {}
  Written EndArray(Container&&) { return Punctuation(']'); }
  Container BeginObject(size_t) { return Open('{'); }
  Written MemberName(Container& object, PyObject* key) {
    if (PyUnicode_GET_LENGTH(key) == 0) throw EPelkException("Empty member name");
    out_.AppendMemberName(key, object.empty);
    object.empty = false;
    return {};
  }
  void AddMember(Container&, Written&&, Written&&) {}
  Written EndObject(Container&&) { return Punctuation('}'); }

  JsonOutput::Mark Mark() { return out_.GetMark(); }
  void Rewind(JsonOutput::Mark mark) { out_.Rewind(mark); }

 private:
  Written Append(std::string_view text) {
    out_.AppendAscii(text);
    return {};
  }
  Written Punctuation(char c) {
    out_.AppendPunctuation(c);
    return {};
  }
  Container Open(char bracket) {
    out_.AppendPunctuation(bracket);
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
  PyRef str = output.ToStr();
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str.get(), &size);
  if (!text) throw EPythonErrorAlreadySet();
  out.append(text, static_cast<size_t>(size));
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
