// Construction, copying and reading of variants.
#include "common/variant.h"

#include <cmath>
#include <new>
#include <utility>

#include "common/exceptions.h"
#include "common/json_doc.h"
#include "common/json_writer.h"

namespace rz {

// Sets only the kind: a Null differs from the default Empty in ToText's branch and in operator==,
// which never equates different kinds.
Variant Variant::Null() noexcept {
  Variant value;
  value.kind_ = VariantKind::Null;
  return value;
}

// The caller picks which integer kind the value reports. AsInt64 reads i_ for every integer kind,
// so the same number stored as Int32 and as Int64 converts alike but still compares unequal.
Variant Variant::Integer(VariantKind kind, int64_t number) noexcept {
  Variant value;
  value.kind_ = kind;
  value.i_ = number;
  return value;
}

Variant Variant::UInt64(uint64_t number) noexcept {
  Variant value;
  value.kind_ = VariantKind::UInt64;
  value.u_ = number;
  return value;
}

Variant Variant::Single(float number) noexcept {
  Variant value;
  value.kind_ = VariantKind::Single;
  value.d_ = number;
  return value;
}

Variant Variant::Double(double number) noexcept {
  Variant value;
  value.kind_ = VariantKind::Double;
  value.d_ = number;
  return value;
}

Variant Variant::CurrencyScaled(int64_t scaled) noexcept {
  Variant value;
  value.kind_ = VariantKind::Currency;
  value.i_ = scaled;
  return value;
}

// Currency is kept as a count of ten-thousandths, rounded half away from zero: 1.23456 becomes
// 12345.6 and then 12346, and -0.00005 becomes -1.
Variant Variant::Currency(double number) noexcept { return CurrencyScaled(std::llround(number * 10000.0)); }

Variant Variant::DateTime(DateTimeValue date) noexcept {
  Variant value;
  value.kind_ = VariantKind::DateTime;
  value.d_ = date;
  return value;
}

Variant Variant::Boolean(bool flag) noexcept {
  Variant value;
  value.kind_ = VariantKind::Boolean;
  value.i_ = 0;
  value.b_ = flag;
  return value;
}

Variant Variant::Text(std::string utf8) {
  Variant value;
  // text_ is built in place in storage the default value left unconstructed. kind_ is set only
  // afterwards, so Destroy never destroys a string that was not built.
  new (&value.text_) std::string(std::move(utf8));
  value.kind_ = VariantKind::Text;
  return value;
}

Variant Variant::WideText(std::string utf8) {
  Variant value;
  new (&value.text_) std::string(std::move(utf8));
  value.kind_ = VariantKind::WideText;
  return value;
}

Variant Variant::Array(VariantArray items) {
  Variant value;
  // kind_ changes only after the allocation succeeds. If new throws, the half-built value is not
  // an Array, and its destructor frees nothing.
  value.array_ = new VariantArray(std::move(items));
  value.kind_ = VariantKind::Array;
  return value;
}

Variant Variant::Document(JsonDoc document) {
  Variant value;
  value.doc_ = new JsonDoc(std::move(document));
  value.kind_ = VariantKind::Document;
  return value;
}

// After this the value is Empty with a zeroed payload. A second call frees nothing, and CopyFrom
// or MoveFrom can build into it afterwards.
void Variant::Destroy() noexcept {
  switch (kind_) {
    case VariantKind::Text:
    case VariantKind::WideText:
      text_.~basic_string();
      break;
    case VariantKind::Array:
      delete array_;
      break;
    case VariantKind::Document:
      delete doc_;
      break;
    default:
      break;
  }
  kind_ = VariantKind::Empty;
  i_ = 0;
}

// Expects *this to own nothing (Empty), since it constructs over the payload without releasing it.
// Arrays and documents get their own deep copies, so the two values never share them.
void Variant::CopyFrom(const Variant& other) {
  switch (other.kind_) {
    case VariantKind::Text:
    case VariantKind::WideText:
      new (&text_) std::string(other.text_);
      break;
    case VariantKind::Array:
      array_ = new VariantArray(*other.array_);
      break;
    case VariantKind::Document:
      doc_ = new JsonDoc(*other.doc_);
      break;
    default:
      u_ = other.u_;
      break;
  }
  kind_ = other.kind_;
}

// For Array and Document the pointer itself changes hands. Leaving other Empty is what stops its
// destructor from freeing what *this now owns.
void Variant::MoveFrom(Variant&& other) noexcept {
  switch (other.kind_) {
    case VariantKind::Text:
    case VariantKind::WideText:
      new (&text_) std::string(std::move(other.text_));
      other.text_.~basic_string();
      break;
    default:
      u_ = other.u_;  // numbers, and the array and document pointers, which move with it
      break;
  }
  kind_ = other.kind_;
  other.kind_ = VariantKind::Empty;
  other.i_ = 0;
}

Variant::Variant(const Variant& other) : kind_(VariantKind::Empty), i_(0) { CopyFrom(other); }
Variant::Variant(Variant&& other) noexcept : kind_(VariantKind::Empty), i_(0) { MoveFrom(std::move(other)); }

// The copy is made before Destroy, so a copy that throws, for example allocating an array, leaves
// *this unchanged.
Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    Variant copy(other);
    Destroy();
    MoveFrom(std::move(copy));
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    Destroy();
    MoveFrom(std::move(other));
  }
  return *this;
}

Variant::~Variant() { Destroy(); }

// Each integer kind returns the stored 64 bits as they are.
int64_t Variant::AsInt64() const noexcept {
  switch (kind_) {
    case VariantKind::Int8:
    case VariantKind::UInt8:
    case VariantKind::Int16:
    case VariantKind::UInt16:
    case VariantKind::Int32:
    case VariantKind::UInt32:
    case VariantKind::Int64:
    case VariantKind::UInt64:
      return i_;
    case VariantKind::Single:
    case VariantKind::Double:
    case VariantKind::DateTime:
      // Floats truncate toward zero, so 3.9 gives 3 and -3.9 gives -3. NaN, infinities and
      // magnitudes at or above 9.2e18, just under 2^63, give 0 rather than overflowing the cast.
      return std::isfinite(d_) && std::fabs(d_) < 9.2e18 ? static_cast<int64_t>(d_) : 0;
    case VariantKind::Currency:
      // Integer division truncates: a scaled 12346, or 1.2346, gives 1.
      return i_ / 10000;
    case VariantKind::Boolean:
      return b_ ? 1 : 0;
    default:
      return 0;
  }
}

uint64_t Variant::AsUInt64() const noexcept {
  // UInt64 is read whole. Any other kind is reinterpreted from AsInt64, so an Int32 of -1 gives
  // 2^64-1.
  return kind_ == VariantKind::UInt64 ? u_ : static_cast<uint64_t>(AsInt64());
}

double Variant::AsDouble() const noexcept {
  switch (kind_) {
    case VariantKind::Single:
    case VariantKind::Double:
    case VariantKind::DateTime:
      return d_;
    case VariantKind::Currency:
      return static_cast<double>(i_) / 10000.0;
    case VariantKind::UInt64:
      return static_cast<double>(u_);
    default:
      return static_cast<double>(AsInt64());
  }
}

// Only the exact texts "true", "True" and "1" count as true. Floats and dates are tested as
// doubles, so 0.5 is true where the integer route would truncate it to 0.
bool Variant::AsBoolean() const noexcept {
  if (kind_ == VariantKind::Boolean) return b_;
  if (IsText()) return text_ == "true" || text_ == "True" || text_ == "1";
  if (IsFloat() || kind_ == VariantKind::DateTime) return AsDouble() != 0.0;
  return AsUInt64() != 0;
}

int64_t Variant::CurrencyScaledValue() const noexcept {
  // Any other kind is scaled and rounded like Currency(): a Double 1.5 gives 15000, and Text gives
  // 0.
  return kind_ == VariantKind::Currency ? i_ : std::llround(AsDouble() * 10000.0);
}

const std::string& Variant::TextValue() const noexcept {
  // A function-local static, so the reference handed back stays valid for non-text kinds.
  static const std::string kEmpty;
  return IsText() ? text_ : kEmpty;
}

const JsonDoc& Variant::Doc() const {
  if (kind_ != VariantKind::Document) throw EPelkException("Variant is not a JSON document");
  return *doc_;
}

JsonDoc& Variant::Doc() {
  if (kind_ != VariantKind::Document) throw EPelkException("Variant is not a JSON document");
  return *doc_;
}

const VariantArray& Variant::Items() const {
  if (kind_ != VariantKind::Array) throw EPelkException("Variant is not an array");
  return *array_;
}

VariantArray& Variant::Items() {
  if (kind_ != VariantKind::Array) throw EPelkException("Variant is not an array");
  return *array_;
}

// Empty and Null give the empty text. Integers, currency, booleans, arrays and documents are
// written as JSON.
std::string Variant::ToText() const {
  std::string out;
  switch (kind_) {
    case VariantKind::Empty:
    case VariantKind::Null:
      break;
    case VariantKind::Text:
    case VariantKind::WideText:
      return text_;
    case VariantKind::Single:
    case VariantKind::Double:
      return DoubleToText(d_);
    case VariantKind::DateTime:
      AppendIsoDateTime(out, d_);
      break;
    default:
      AppendVariantJson(out, *this);
      break;
  }
  return out;
}

bool Variant::operator==(const Variant& other) const {
  // Different kinds are never equal, even for the same number.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case VariantKind::Empty:
    case VariantKind::Null:
      return true;
    case VariantKind::Text:
    case VariantKind::WideText:
      return text_ == other.text_;
    case VariantKind::Array:
      return *array_ == *other.array_;
    case VariantKind::Document:
      return *doc_ == *other.doc_;
    case VariantKind::Single:
    case VariantKind::Double:
    case VariantKind::DateTime:
      // Plain double comparison: a NaN is unequal to itself.
      return d_ == other.d_;
    case VariantKind::Boolean:
      return b_ == other.b_;
    default:
      // Integer kinds and Currency compare all 64 bits of the payload.
      return u_ == other.u_;
  }
}

}  // namespace rz
