// The JSON document: an undefined value, an array, or an object whose members keep insertion order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "common/values/name_index.h"
#include "common/values/variant.h"

namespace rz {

enum class JsonDocKind : uint8_t { Undefined, Array, Object };

struct JsonDocOptions {
  bool caseInsensitiveNames = false;  // member names compared without ASCII case
};

// A document used in a way its kind does not allow (adding an item to an object, reading past
// the end...).
class EJsonDocError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// Text that is not valid JSON.
class EJsonParseError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

class JsonDoc {
 public:
  JsonDoc() = default;
  explicit JsonDoc(JsonDocOptions options) : options_(options) {}
  static JsonDoc NewObject(JsonDocOptions options = {});
  static JsonDoc NewArray(JsonDocOptions options = {});

  // Parses a JSON object or array (another JSON value fails: see ParseValue).
  // Objects and arrays become documents, integers Int64 within the signed 64-bit range and
  // BigInteger beyond it, other numbers Double, strings 8-bit Text. Throws EJsonParseError.
  static JsonDoc Parse(std::string_view json, JsonDocOptions options = {});
  // Parses any JSON value, scalars included, into a variant (objects and arrays as documents).
  static Variant ParseValue(std::string_view json, JsonDocOptions options = {});
  // As Parse, false instead of an exception.
  static bool TryParse(std::string_view json, JsonDoc& out, JsonDocOptions options = {});

  JsonDocKind Kind() const noexcept { return kind_; }
  bool IsUndefined() const noexcept { return kind_ == JsonDocKind::Undefined; }
  bool IsArray() const noexcept { return kind_ == JsonDocKind::Array; }
  bool IsObject() const noexcept { return kind_ == JsonDocKind::Object; }
  const JsonDocOptions& Options() const noexcept { return options_; }
  size_t Count() const noexcept { return values_.size(); }
  // Turns an undefined document into an empty one of the given kind (a defined one must match).
  void InitKind(JsonDocKind kind);
  // Drops every item or member; the kind becomes undefined, the options stay.
  void Clear() noexcept;

  // Items of an array, values of an object by position.
  const Variant& Value(size_t index) const;
  Variant& Value(size_t index);
  const std::vector<Variant>& Values() const noexcept { return values_; }
  // Member names of an object, in order.
  const std::string& Name(size_t index) const;
  const std::vector<std::string>& Names() const noexcept { return names_.Get(); }
  // Takes `other`'s list of names when it holds the same names in the same order, so that the
  // many objects of one shape keep one list between them; true when the list is shared.
  bool ShareNamesWith(const JsonDoc& other) { return names_.ShareWith(other.names_); }

  // Arrays: appends an item (an undefined document becomes an array).
  void Add(Variant value);
  void Reserve(size_t count);

  // Objects (an undefined document becomes an object):
  // appends a member without looking for an existing one of the same name;
  void AddMember(std::string name, Variant value);
  // replaces the value of the first member of that name, or appends one.
  void Set(std::string_view name, Variant value);
  // The first member of that name, or null.
  const Variant* Find(std::string_view name) const;
  Variant* Find(std::string_view name);
  // Position of the first member of that name, or -1.
  ptrdiff_t IndexOf(std::string_view name) const;
  bool Delete(std::string_view name);
  void DeleteAt(size_t index);

  // Compact JSON text (no white space between tokens); an undefined document gives "null".
  std::string ToJson() const;
  void AppendJson(std::string& out) const;

  bool operator==(const JsonDoc& other) const;

 private:
  void RequireKind(JsonDocKind kind, const char* operation);

  JsonDocKind kind_ = JsonDocKind::Undefined;
  JsonDocOptions options_;
  SharedNames names_;  // objects only, parallel to values_
  std::vector<Variant> values_;
  NameIndex index_;
};

}  // namespace rz
