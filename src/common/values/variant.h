// The tagged value every subsystem exchanges: numbers, texts, dates, arrays and JSON documents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/dates/date_time_value.h"

namespace rz {

class JsonDoc;
class Variant;
using VariantArray = std::vector<Variant>;

// A value kept on the heap that copies as a value. Documents and variant arrays hold variants,
// so a variant holds them through one of these; its members are defined, and instantiated, where
// the held type is complete (variant.cpp), so that this header needs no document's definition.
template <class T>
class Boxed {
 public:
  explicit Boxed(T value);
  Boxed(const Boxed& other);
  Boxed(Boxed&& other) noexcept;
  Boxed& operator=(const Boxed& other);
  Boxed& operator=(Boxed&& other) noexcept;
  ~Boxed();

  T& Get() noexcept { return *value_; }
  const T& Get() const noexcept { return *value_; }
  bool operator==(const Boxed& other) const;

 private:
  std::unique_ptr<T> value_;
};

extern template class Boxed<JsonDoc>;
extern template class Boxed<VariantArray>;

// The kinds a value can have. 8-bit text and UTF-16 text stay distinct because Python receives
// the first as bytes and the second as str; both are held as UTF-8 here.
enum class VariantKind : uint8_t {
  Empty,
  Null,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Single,
  Double,
  Currency,  // a 64-bit integer scaled by 10,000
  DateTime,  // days since 30 December 1899, time of day as fraction
  Boolean,
  Text,      // 8-bit text (UTF-8 bytes, any byte allowed)
  WideText,  // UTF-16 text, held as UTF-8
  Array,     // a variant array (nested arrays for more dimensions)
  Document,  // a JSON document
  // An integer beyond the signed 64-bit range (from JSON text or a Python int), held as its
  // decimal digits so that it travels on exactly, as Python's json keeps it.
  BigInteger,
};

class Variant {
 public:
  Variant() noexcept : kind_(VariantKind::Empty) {}
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  static Variant Null() noexcept;
  // An integer of one of the integer kinds (Int8 ... UInt64); the value is stored as given.
  static Variant Integer(VariantKind kind, int64_t value) noexcept;
  static Variant Int32(int32_t value) noexcept { return Integer(VariantKind::Int32, value); }
  static Variant Int64(int64_t value) noexcept { return Integer(VariantKind::Int64, value); }
  static Variant UInt64(uint64_t value) noexcept;
  static Variant Single(float value) noexcept;
  static Variant Double(double value) noexcept;
  static Variant CurrencyScaled(int64_t scaled) noexcept;
  static Variant Currency(double value) noexcept;  // rounded to 4 decimals
  static Variant DateTime(DateTimeValue value) noexcept;
  static Variant Boolean(bool value) noexcept;
  static Variant Text(std::string utf8);
  static Variant WideText(std::string utf8);
  static Variant Array(VariantArray items);
  static Variant Document(JsonDoc document);
  // `digits`: an optional "-" then decimal digits without leading zeros, a value outside the
  // signed 64-bit range (the callers' sources, JSON numbers and Python ints, give that form).
  static Variant BigInteger(std::string digits);

  VariantKind Kind() const noexcept { return kind_; }
  bool IsEmpty() const noexcept { return kind_ == VariantKind::Empty; }
  bool IsNull() const noexcept { return kind_ == VariantKind::Null; }
  bool IsEmptyOrNull() const noexcept { return kind_ <= VariantKind::Null; }
  // The 8- to 64-bit integer kinds, signed or unsigned.
  bool IsInteger() const noexcept { return kind_ >= VariantKind::Int8 && kind_ <= VariantKind::UInt64; }
  // Single, double and currency.
  bool IsFloat() const noexcept { return kind_ >= VariantKind::Single && kind_ <= VariantKind::Currency; }
  bool IsText() const noexcept { return kind_ == VariantKind::Text || kind_ == VariantKind::WideText; }
  bool IsDocument() const noexcept { return kind_ == VariantKind::Document; }
  bool IsArray() const noexcept { return kind_ == VariantKind::Array; }
  bool IsBigInteger() const noexcept { return kind_ == VariantKind::BigInteger; }

  // Numeric reads; each converts from the other numeric kinds (currency as its value, Boolean as
  // 0/1) and gives 0 for the rest. A big integer reads as the nearest double, as an unsigned value
  // when it fits 64 bits unsigned, and otherwise as 0 (as a double past the range does).
  int64_t AsInt64() const noexcept;
  uint64_t AsUInt64() const noexcept;
  double AsDouble() const noexcept;
  bool AsBoolean() const noexcept;
  int64_t CurrencyScaledValue() const noexcept;  // Currency kind: the raw scaled integer
  DateTimeValue AsDateTime() const noexcept { return AsDouble(); }

  // The text of a Text or WideText value; the empty text for other kinds.
  const std::string& TextValue() const noexcept;
  // The decimal digits of a BigInteger value; the empty text for other kinds.
  const std::string& BigIntegerDigits() const noexcept;
  // The document of a Document value. Throws EPelkException for other kinds.
  const JsonDoc& Doc() const;
  JsonDoc& Doc();
  // The items of an Array value. Throws EPelkException for other kinds.
  const VariantArray& Items() const;
  VariantArray& Items();

  // The value's text: a text as it is, numbers in their shortest exact form (big integers their
  // digits), Booleans "true" or "false", dates in ISO 8601, empty and null "", documents and
  // arrays their JSON text.
  std::string ToText() const;

  // Equality of kind and value (documents and arrays compared deeply).
  bool operator==(const Variant& other) const;

 private:
  // Integer kinds and currency hold int64_t (UInt64 uint64_t), the float kinds and date-time
  // double, texts and big integers a string; empty and null hold nothing.
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, Boxed<VariantArray>,
                               Boxed<JsonDoc>>;

  // Built in place: no storage is moved from a temporary.
  template <class T>
  Variant(VariantKind kind, T value) : kind_(kind), value_(std::in_place_type<T>, std::move(value)) {}

  VariantKind kind_;
  Storage value_;
};

}  // namespace rz
