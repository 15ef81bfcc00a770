// Tagged arguments: an ordered list of values of mixed kinds, for building Python calls and dicts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/values/variant.h"
#include "host/python.h"

namespace rz::py {

class PythonClass;

class TaggedArg {
 public:
  enum class Kind : uint8_t {
    Int32,
    Boolean,
    Char,       // one 8-bit character
    Extended,   // a float
    ShortText,  // 8-bit text of at most 255 bytes
    Pointer,    // a Python object (borrowed) or none
    PChar,      // zero-terminated 8-bit text
    Object,     // a native object
    Class,      // a native class
    WideChar,   // one UTF-16 character (held as UTF-8)
    PWideChar,  // zero-terminated UTF-16 text (held as UTF-8)
    Text,       // 8-bit text
    Currency,   // scaled by 10,000
    Variant,
    Interface,  // an object wrapper, or none
    WideText,   // UTF-16 text (held as UTF-8)
    Int64,
    UInt64,
  };

  TaggedArg(int value) : kind_(Kind::Int32), value_(static_cast<int64_t>(value)) {}
  TaggedArg(bool value) : kind_(Kind::Boolean), value_(static_cast<int64_t>(value)) {}
  TaggedArg(double value) : kind_(Kind::Extended), value_(value) {}
  TaggedArg(long value) : kind_(Kind::Int64), value_(static_cast<int64_t>(value)) {}
  TaggedArg(long long value) : kind_(Kind::Int64), value_(static_cast<int64_t>(value)) {}
  TaggedArg(unsigned long value) : kind_(Kind::UInt64), value_(static_cast<uint64_t>(value)) {}
  TaggedArg(unsigned long long value) : kind_(Kind::UInt64), value_(static_cast<uint64_t>(value)) {}
  TaggedArg(const char* value) : kind_(Kind::PChar), value_(std::string(value ? value : "")) {}
  TaggedArg(std::string value) : kind_(Kind::Text), value_(std::move(value)) {}
  TaggedArg(std::string_view value) : kind_(Kind::Text), value_(std::string(value)) {}
  TaggedArg(rz::Variant value) : kind_(Kind::Variant), value_(std::move(value)) {}
  // A Python object the caller keeps owning; whoever stores it takes a reference of its own.
  TaggedArg(PyObject* value) : kind_(Kind::Pointer), value_(value) {}
  TaggedArg(std::shared_ptr<PythonClass> value) : kind_(Kind::Interface), value_(std::move(value)) {}

  static TaggedArg Char(char value) { return TaggedArg(Kind::Char, std::string(1, value)); }
  static TaggedArg WideChar(std::string utf8) { return TaggedArg(Kind::WideChar, std::move(utf8)); }
  static TaggedArg ShortText(std::string value) { return TaggedArg(Kind::ShortText, std::move(value)); }
  static TaggedArg PWideChar(std::string utf8) { return TaggedArg(Kind::PWideChar, std::move(utf8)); }
  static TaggedArg WideText(std::string utf8) { return TaggedArg(Kind::WideText, std::move(utf8)); }
  static TaggedArg CurrencyScaled(int64_t scaled) { return TaggedArg(Kind::Currency, scaled); }
  static TaggedArg NativeObject(const void* object) { return TaggedArg(Kind::Object, object); }
  static TaggedArg NativeClass(const void* type) { return TaggedArg(Kind::Class, type); }

  Kind GetKind() const noexcept { return kind_; }
  int64_t Integer() const { return std::get<int64_t>(value_); }
  uint64_t Unsigned() const { return std::get<uint64_t>(value_); }
  double Float() const { return std::get<double>(value_); }
  const std::string& TextValue() const { return std::get<std::string>(value_); }
  const rz::Variant& VariantValue() const { return std::get<rz::Variant>(value_); }
  PyObject* Object() const { return std::get<PyObject*>(value_); }
  const std::shared_ptr<PythonClass>& Wrapper() const { return std::get<std::shared_ptr<PythonClass>>(value_); }

 private:
  using Value = std::variant<int64_t, uint64_t, double, std::string, rz::Variant, PyObject*,
                             std::shared_ptr<PythonClass>, const void*>;
  TaggedArg(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  Value value_;
};

}  // namespace rz::py
