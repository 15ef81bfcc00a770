// The second JSON object model: shared nodes with path-splitting member access.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/name_index.h"

namespace rz {

// The data types, in the model's order; then integers beyond the signed 64-bit range, held as
// their decimal digits so that they travel on exactly, as Python's json keeps them.
enum class SuperType : uint8_t { Null, Boolean, Double, Currency, Integer, Object, Array, String, Method, BigInteger };

class SuperObject;
// Nodes are shared: a list or an index that holds an entry sees every change made to it. A null
// pointer stands for a null value wherever a value is expected.
using SuperObjectPtr = std::shared_ptr<SuperObject>;

class SuperObject {
 public:
  explicit SuperObject(SuperType type = SuperType::Null) : type_(type) {
    if (type == SuperType::Object || type == SuperType::Array) contents_ = std::make_unique<Contents>();
  }
  ~SuperObject();

  static SuperObjectPtr NewNull();
  static SuperObjectPtr NewBoolean(bool value);
  static SuperObjectPtr NewInteger(int64_t value);
  static SuperObjectPtr NewDouble(double value);
  static SuperObjectPtr NewCurrencyScaled(int64_t scaled);  // value * 10,000
  static SuperObjectPtr NewString(std::string utf8);
  // `digits` as Variant::BigInteger takes them.
  static SuperObjectPtr NewBigInteger(std::string digits);
  static SuperObjectPtr NewObject();
  static SuperObjectPtr NewArray();
  static SuperObjectPtr NewMethod();

  // Parses JSON text into a value (any JSON value; null gives a Null node). Integers that fit
  // 64 bits signed become Integer, larger ones BigInteger, other numbers Double. Throws
  // EJsonParseError.
  static SuperObjectPtr Parse(std::string_view json);
  // As Parse, but invalid text gives a null pointer.
  static SuperObjectPtr TryParse(std::string_view json) noexcept;

  // The data type of a value, Null for a null pointer.
  static SuperType TypeOf(const SuperObjectPtr& value) noexcept { return value ? value->type_ : SuperType::Null; }
  SuperType DataType() const noexcept { return type_; }
  bool IsObject() const noexcept { return type_ == SuperType::Object; }
  bool IsArray() const noexcept { return type_ == SuperType::Array; }

  // Reads with conversion between the scalar types (a string is parsed as a number when asked
  // for one; containers and null give 0, false or ""; a big integer reads as the nearest double,
  // as 0 for an integer, as a double past the range does).
  bool AsBoolean() const noexcept;
  int64_t AsInteger() const noexcept;
  double AsDouble() const noexcept;
  // A string's own text; any other value its JSON text; null "".
  std::string AsString() const;
  // AsString appended to `out`, without a copy of a string's text.
  void AppendString(std::string& out) const;
  // A string's own text, without a copy; empty for any other value.
  std::string_view StringView() const noexcept { return type_ == SuperType::String ? std::string_view(text_) : std::string_view(); }
  // A big integer's digits; empty for any other value.
  std::string_view BigIntegerDigits() const noexcept {
    return type_ == SuperType::BigInteger ? std::string_view(text_) : std::string_view();
  }
  // Compact JSON text of the value.
  std::string AsJson() const;
  void AppendJson(std::string& out) const;
  static std::string JsonOf(const SuperObjectPtr& value);

  // Object members, addressed by their exact name (no path).
  size_t MemberCount() const noexcept { return type_ == SuperType::Object ? View().values.size() : 0; }
  const std::string& MemberName(size_t index) const { return View().names.Get().at(index); }
  const SuperObjectPtr& MemberValue(size_t index) const { return View().values.at(index); }
  const std::vector<std::string>& MemberNames() const noexcept { return View().names.Get(); }
  SuperObjectPtr Member(std::string_view name) const;
  bool HasMember(std::string_view name) const;
  // Replaces the member's value, or appends the member. Throws on a value that is not an object.
  void SetMember(std::string_view name, SuperObjectPtr value);
  // Room for `count` members, for readers that know how many a record will have.
  void ReserveMembers(size_t count) {
    Own().names.Edit(count).reserve(count);
    Own().values.reserve(count);
  }
  // Takes `other`'s list of member names when it holds the same names in the same order, so
  // that the records of an index keep one list between them; true when the list is shared.
  bool ShareMemberNamesWith(const SuperObject& other);
  bool DeleteMember(std::string_view name);

  // The default member access: "a.b" is the member b of the member a, "a[2]" the third item of
  // the array a. Reading a missing path gives a null pointer; writing creates the missing
  // objects on the way.
  SuperObjectPtr O(std::string_view path) const;
  void SetO(std::string_view path, SuperObjectPtr value);
  std::string S(std::string_view path) const;
  int64_t I(std::string_view path) const;
  double D(std::string_view path) const;
  bool B(std::string_view path) const;
  void SetS(std::string_view path, std::string value) { SetO(path, NewString(std::move(value))); }
  void SetI(std::string_view path, int64_t value) { SetO(path, NewInteger(value)); }
  void SetD(std::string_view path, double value) { SetO(path, NewDouble(value)); }
  void SetC(std::string_view path, int64_t scaled) { SetO(path, NewCurrencyScaled(scaled)); }
  void SetB(std::string_view path, bool value) { SetO(path, NewBoolean(value)); }
  void SetNull(std::string_view path) { SetO(path, NewNull()); }

  // Array items.
  size_t Length() const noexcept { return type_ == SuperType::Array ? View().values.size() : 0; }
  const SuperObjectPtr& Item(size_t index) const { return View().values.at(index); }
  void Append(SuperObjectPtr value);
  void SetItem(size_t index, SuperObjectPtr value);  // appends when index is the length
  void DeleteItem(size_t index);
  // The items (or member values) themselves, for in-place work such as sorting.
  std::vector<SuperObjectPtr>& Items() { return Own().values; }
  const std::vector<SuperObjectPtr>& Items() const noexcept { return View().values; }

  // A deep copy.
  SuperObjectPtr Clone() const;

  // A count of the changes made to this object's or array's own members or items (set, delete,
  // append), so that what is computed from a shared node can tell it is out of date. Changes
  // made inside a member's own node, or through Items(), count for that node only, or not at all.
  uint64_t Generation() const noexcept { return View().generation; }
  // A count of the changes made to every object and array of the process: while it stays the
  // same, so does every Generation(), and nothing need be asked of each node.
  static uint64_t ChangesEverywhere() noexcept { return changesEverywhere_.load(std::memory_order_relaxed); }

  // The model's comparison: negative, 0 or positive. Booleans and numbers compare by value (a
  // Boolean as 0 or 1); a string against a string or a scalar compares the texts byte by byte
  // (code point order); null, objects, arrays and methods are not comparable (nothing).
  std::optional<int> Compare(const SuperObject& other) const;

 private:
  // Objects and arrays keep their contents apart, so that the many scalar nodes of a document
  // stay small.
  struct Contents {
    SharedNames names;                      // Object: member names, parallel to values
    std::vector<SuperObjectPtr> values;  // Object: member values; Array: items
    NameIndex index;
    uint64_t generation = 0;
  };
  static const Contents& NoContents() noexcept;
  const Contents& View() const noexcept { return contents_ ? *contents_ : NoContents(); }
  Contents& Own() {
    if (!contents_) contents_ = std::make_unique<Contents>();
    return *contents_;
  }
  // The contents, about to change.
  Contents& Change() {
    Contents& contents = Own();
    NoteChange(contents);
    return contents;
  }
  static void NoteChange(Contents& contents) noexcept {
    ++contents.generation;
    changesEverywhere_.fetch_add(1, std::memory_order_relaxed);
  }
  static inline std::atomic<uint64_t> changesEverywhere_{0};

  void Require(SuperType type, const char* operation) const;
  static std::string IntegerText(const SuperObject& value);

  SuperType type_;
  union {
    bool boolean_;
    int64_t integer_ = 0;  // Integer, and Currency scaled by 10,000
    double double_;
  };
  std::string text_;  // String, and the digits of BigInteger
  std::unique_ptr<Contents> contents_;  // objects and arrays only
};

}  // namespace rz
