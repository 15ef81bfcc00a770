// Construction, copying and reading of variants.
#include "common/values/variant.h"

#include <charconv>
#include <cmath>
#include <new>
#include <utility>

#include "common/exceptions.h"
#include "common/no_destructor.h"
#include "common/values/json_doc.h"
#include "common/values/json_writer.h"
#include "common/values/nesting.h"

namespace rz {
namespace {

// Copies and comparisons recurse through the nesting: a value built deeper than the walks allow
// (through the API, which has no bound) fails them instead of running off the stack.
template <class T>
std::unique_ptr<T> NestedCopy(const T& value) {
  NestingGuard nesting;
  return std::make_unique<T>(value);
}

// Values are read by threads that may still run while the process exits: the empty text they
// fall back on is never destroyed. (Not `constinit`: clang does not take std::string's constant
// constructor as one; GCC's build initialises it as a constant all the same.)
NoDestructor<const std::string> emptyText;

const std::string& EmptyText() noexcept { return *emptyText; }

}  // namespace

template <class T>
Boxed<T>::Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
template <class T>
Boxed<T>::Boxed(const Boxed& other) : value_(NestedCopy(*other.value_)) {}
template <class T>
Boxed<T>::Boxed(Boxed&& other) noexcept = default;
template <class T>
Boxed<T>& Boxed<T>::operator=(const Boxed& other) {
  // The copy is built before the old value is released, so if copying throws, the target keeps its
  // old value. Self-assignment skips the copy.
  if (this != &other) value_ = NestedCopy(*other.value_);
  return *this;
}
template <class T>
Boxed<T>& Boxed<T>::operator=(Boxed&& other) noexcept = default;
template <class T>
Boxed<T>::~Boxed() = default;
template <class T>
bool Boxed<T>::operator==(const Boxed& other) const {
  NestingGuard nesting;
  return *value_ == *other.value_;
}

// These explicit instantiations match the extern declarations in the header, so that only this
// file compiles Boxed's members.
template class Boxed<JsonDoc>;
template class Boxed<VariantArray>;

Variant Variant::Null() noexcept { return Variant(VariantKind::Null, std::monostate()); }

Variant Variant::Integer(VariantKind kind, int64_t number) noexcept {
  // UInt64 is routed to its own storage alternative because AsUInt64 and AsDouble read that kind
  // as uint64_t. A `number` of -1 becomes 18446744073709551615.
  if (kind == VariantKind::UInt64) return UInt64(static_cast<uint64_t>(number));
  return Variant(kind, number);
}

Variant Variant::UInt64(uint64_t number) noexcept { return Variant(VariantKind::UInt64, number); }

Variant Variant::Single(float number) noexcept { return Variant(VariantKind::Single, static_cast<double>(number)); }

Variant Variant::Double(double number) noexcept { return Variant(VariantKind::Double, number); }

Variant Variant::CurrencyScaled(int64_t scaled) noexcept { return Variant(VariantKind::Currency, scaled); }

// The value is rounded to the nearest ten-thousandth: 1.23456 gives 12345.6 scaled, which is
// stored as 12346.
Variant Variant::Currency(double number) noexcept { return CurrencyScaled(std::llround(number * 10000.0)); }

Variant Variant::DateTime(DateTimeValue date) noexcept { return Variant(VariantKind::DateTime, date); }

Variant Variant::Boolean(bool flag) noexcept { return Variant(VariantKind::Boolean, flag); }

Variant Variant::Text(std::string utf8) { return Variant(VariantKind::Text, std::move(utf8)); }

Variant Variant::WideText(std::string utf8) { return Variant(VariantKind::WideText, std::move(utf8)); }

Variant Variant::Array(VariantArray items) { return Variant(VariantKind::Array, Boxed<VariantArray>(std::move(items))); }

Variant Variant::Document(JsonDoc document) {
  return Variant(VariantKind::Document, Boxed<JsonDoc>(std::move(document)));
}

Variant Variant::BigInteger(std::string digits) { return Variant(VariantKind::BigInteger, std::move(digits)); }

Variant::Variant(const Variant& other) = default;
// The source is left Empty with no storage, so its destructor finds no container to flatten and it
// reads as an empty value.
Variant::Variant(Variant&& other) noexcept
    : kind_(std::exchange(other.kind_, VariantKind::Empty)), value_(std::exchange(other.value_, std::monostate())) {}

Variant& Variant::operator=(const Variant& other) {
  // The copy is made into a temporary first and then moved in, so a throwing copy leaves *this
  // unchanged.
  if (this != &other) *this = Variant(other);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    kind_ = std::exchange(other.kind_, VariantKind::Empty);
    value_ = std::exchange(other.value_, std::monostate());
  }
  return *this;
}

namespace {

bool IsContainer(const Variant& value) noexcept { return value.IsDocument() || value.IsArray(); }

// Calls `visit` with each value held directly by `container` (a document or a variant array).
template <class Visit>
void ForEachChild(Variant& container, Visit&& visit) {
  // Items() and Doc() throw for other kinds, so callers pass only documents and arrays. Children
  // are visited by reference so that `visit` can move them out.
  if (container.IsArray()) {
    for (Variant& item : container.Items()) visit(item);
    return;
  }
  JsonDoc& doc = container.Doc();
  for (size_t i = 0; i < doc.Count(); ++i) visit(doc.Value(i));
}

// Frees the containers nested in `container` a level at a time, from a list, so that freeing
// deeply nested data never recurses: each one is freed once its own containers are taken out.
void ReleaseNested(Variant& container) noexcept {
  bool nested = false;
  // The first pass only checks for nested containers. Flat containers, the common case, return
  // without allocating the list.
  ForEachChild(container, [&](Variant& child) { nested = nested || IsContainer(child); });
  if (!nested) return;
  try {
    std::vector<Variant> pending;
    auto takeContainers = [&pending](Variant& child) {
      // Moving a child out leaves it Empty in its parent, so the parent is later freed with only
      // scalars and empties inside.
      if (IsContainer(child)) pending.push_back(std::move(child));
    };
    ForEachChild(container, takeContainers);
    while (!pending.empty()) {
      // Each popped container has its own containers taken out before it is destroyed at the end
      // of the iteration. Its destructor's ReleaseNested then finds nothing nested and returns.
      // For [[[1]]], [[1]] is taken out, then [1], and each is freed flat.
      Variant next = std::move(pending.back());
      pending.pop_back();
      ForEachChild(next, takeContainers);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the list: what is left is freed the ordinary way.
  }
}

}  // namespace

Variant::~Variant() {
  // After the flattening, the storage's own destruction frees what remains in one level.
  if (IsContainer(*this)) ReleaseNested(*this);
}

int64_t Variant::AsInt64() const noexcept {
  switch (kind_) {
    case VariantKind::Int8:
    case VariantKind::UInt8:
    case VariantKind::Int16:
    case VariantKind::UInt16:
    case VariantKind::Int32:
    case VariantKind::UInt32:
    case VariantKind::Int64:
      return std::get<int64_t>(value_);
    case VariantKind::UInt64:
      // Values above the signed range wrap, so 2^63 reads as the most negative int64_t.
      return static_cast<int64_t>(std::get<uint64_t>(value_));
    case VariantKind::Single:
    case VariantKind::Double:
    case VariantKind::DateTime: {
      double number = std::get<double>(value_);
      // Doubles truncate toward zero, so -2.7 gives -2. The 9.2e18 bound keeps the cast inside the
      // int64_t range; NaN, infinities and larger magnitudes give 0.
      return std::isfinite(number) && std::fabs(number) < 9.2e18 ? static_cast<int64_t>(number) : 0;
    }
    case VariantKind::Currency:
      // Integer division truncates toward zero: 12345 scaled (1.2345) gives 1, and -15000 gives
      // -1.
      return std::get<int64_t>(value_) / 10000;
    case VariantKind::Boolean:
      return std::get<bool>(value_) ? 1 : 0;
    default:
      return 0;
  }
}

uint64_t Variant::AsUInt64() const noexcept {
  if (kind_ == VariantKind::BigInteger) {
    const std::string& digits = std::get<std::string>(value_);
    uint64_t number = 0;
    // Unsigned from_chars rejects a leading "-", and values of 2^64 or more fail as out of range.
    // Both give 0, as does any text not consumed entirely.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && end == digits.data() + digits.size() ? number : 0;
  }
  // Other kinds go through AsInt64, so negative values wrap to large unsigned ones.
  return kind_ == VariantKind::UInt64 ? std::get<uint64_t>(value_) : static_cast<uint64_t>(AsInt64());
}

double Variant::AsDouble() const noexcept {
  switch (kind_) {
    case VariantKind::Single:
    case VariantKind::Double:
    case VariantKind::DateTime:
      return std::get<double>(value_);
    case VariantKind::Currency:
      return static_cast<double>(std::get<int64_t>(value_)) / 10000.0;
    case VariantKind::UInt64:
      return static_cast<double>(std::get<uint64_t>(value_));
    case VariantKind::BigInteger: {
      // Integers only overflow: past the double range the value is an infinity of its sign.
      const std::string& digits = std::get<std::string>(value_);
      double number = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      (void)end;
      // On overflow from_chars leaves `number` untouched, so the infinity is chosen explicitly
      // from the sign character. This relies on the digits being non-empty.
      if (error == std::errc::result_out_of_range) return digits.front() == '-' ? -HUGE_VAL : HUGE_VAL;
      return number;
    }
    default:
      // The integer kinds, Boolean, and every non-numeric kind land here; the non-numeric kinds
      // read as 0 through AsInt64.
      return static_cast<double>(AsInt64());
  }
}

bool Variant::AsBoolean() const noexcept {
  if (kind_ == VariantKind::Boolean) return std::get<bool>(value_);
  if (IsText()) {
    const std::string& text = std::get<std::string>(value_);
    // Only these three exact spellings are true; "TRUE", "yes" or " 1" read as false.
    return text == "true" || text == "True" || text == "1";
  }
  // IsFloat includes Currency, whose AsDouble is non-zero exactly when its scaled integer is.
  if (IsFloat() || kind_ == VariantKind::DateTime) return AsDouble() != 0.0;
  if (kind_ == VariantKind::BigInteger) return true;  // never zero
  // Integer kinds read through AsUInt64, which is non-zero exactly when the signed value is. Empty
  // and Null give 0 and so false.
  return AsUInt64() != 0;
}

int64_t Variant::CurrencyScaledValue() const noexcept {
  // Other kinds are scaled and rounded, so a Double of 2.5 gives 25000.
  return kind_ == VariantKind::Currency ? std::get<int64_t>(value_) : std::llround(AsDouble() * 10000.0);
}

const std::string& Variant::TextValue() const noexcept {
  return IsText() ? std::get<std::string>(value_) : EmptyText();
}

const std::string& Variant::BigIntegerDigits() const noexcept {
  return kind_ == VariantKind::BigInteger ? std::get<std::string>(value_) : EmptyText();
}

const JsonDoc& Variant::Doc() const {
  if (kind_ != VariantKind::Document) throw EPelkException("Variant is not a JSON document");
  return std::get<Boxed<JsonDoc>>(value_).Get();
}

JsonDoc& Variant::Doc() {
  if (kind_ != VariantKind::Document) throw EPelkException("Variant is not a JSON document");
  return std::get<Boxed<JsonDoc>>(value_).Get();
}

const VariantArray& Variant::Items() const {
  if (kind_ != VariantKind::Array) throw EPelkException("Variant is not an array");
  return std::get<Boxed<VariantArray>>(value_).Get();
}

VariantArray& Variant::Items() {
  if (kind_ != VariantKind::Array) throw EPelkException("Variant is not an array");
  return std::get<Boxed<VariantArray>>(value_).Get();
}

std::string Variant::ToText() const {
  std::string out;
  switch (kind_) {
    // Empty and Null leave `out` empty.
    case VariantKind::Empty:
    case VariantKind::Null:
      break;
    case VariantKind::Text:
    case VariantKind::WideText:
    case VariantKind::BigInteger:
      return std::get<std::string>(value_);
    case VariantKind::Single:
    case VariantKind::Double:
      return DoubleToText(std::get<double>(value_));
    case VariantKind::DateTime:
      AppendIsoDateTime(out, std::get<double>(value_));
      break;
    default:
      // The remaining kinds, including integers, currency, Booleans, arrays and documents, are
      // written as their JSON text.
      AppendVariantJson(out, *this);
      break;
  }
  return out;
}

// The kinds must match first, so Text and WideText with the same bytes differ, as do Int32 5 and
// Int64 5. Boxed storage compares deeply, and a NaN double is never equal to itself.
bool Variant::operator==(const Variant& other) const { return kind_ == other.kind_ && value_ == other.value_; }

}  // namespace rz
