// JSON documents: kinds, items, members and their lookup.
#include "common/values/json_doc.h"

#include <utility>

#include "common/values/json_writer.h"
#include "common/values/nesting.h"

namespace rz {
namespace {

// Kind names as they appear in error messages, such as "Add expects a dvArray".
const char* KindName(JsonDocKind kind) {
  switch (kind) {
    case JsonDocKind::Array:
      return "dvArray";
    case JsonDocKind::Object:
      return "dvObject";
    default:
      return "dvUndefined";
  }
}

}  // namespace

JsonDoc JsonDoc::NewObject(JsonDocOptions options) {
  JsonDoc doc(options);
  doc.kind_ = JsonDocKind::Object;
  return doc;
}

JsonDoc JsonDoc::NewArray(JsonDocOptions options) {
  JsonDoc doc(options);
  doc.kind_ = JsonDocKind::Array;
  return doc;
}

// An undefined document takes the requested kind; a defined one must already have it, so Set on an
// array throws "Set expects a dvObject".
void JsonDoc::RequireKind(JsonDocKind kind, const char* operation) {
  if (kind_ == kind) return;
  if (kind_ == JsonDocKind::Undefined) {
    kind_ = kind;
    return;
  }
  throw EJsonDocError(std::string(operation) + " expects a " + KindName(kind));
}

void JsonDoc::InitKind(JsonDocKind kind) { RequireKind(kind, "InitKind"); }

void JsonDoc::Clear() noexcept {
  kind_ = JsonDocKind::Undefined;
  names_.Clear();
  values_.clear();
  // The name index is dropped along with the names it was built over.
  index_.Reset();
}

const Variant& JsonDoc::Value(size_t index) const {
  if (index >= values_.size()) throw EJsonDocError("Out of range index " + std::to_string(index));
  return values_[index];
}

Variant& JsonDoc::Value(size_t index) {
  if (index >= values_.size()) throw EJsonDocError("Out of range index " + std::to_string(index));
  return values_[index];
}

const std::string& JsonDoc::Name(size_t index) const {
  // Arrays have no names, so every index throws for them, even one below Count().
  if (kind_ != JsonDocKind::Object || index >= names_.Size())
    throw EJsonDocError("Out of range member index " + std::to_string(index));
  return names_.Get()[index];
}

void JsonDoc::Add(Variant value) {
  RequireKind(JsonDocKind::Array, "Add");
  values_.push_back(std::move(value));
}

// Names are reserved only once the document is an object; an undefined document reserves values
// alone.
void JsonDoc::Reserve(size_t count) {
  values_.reserve(count);
  if (kind_ == JsonDocKind::Object) names_.Edit(count).reserve(count);
}

void JsonDoc::AddMember(std::string name, Variant value) {
  RequireKind(JsonDocKind::Object, "AddMember");
  // Names and values grow together so that position i of each stays one member; a duplicate name
  // is appended, and lookups still find the first.
  names_.Edit(values_.size() + 1).push_back(std::move(name));
  values_.push_back(std::move(value));
}

void JsonDoc::Set(std::string_view name, Variant value) {
  RequireKind(JsonDocKind::Object, "Set");
  // The lookup follows caseInsensitiveNames, so with it set, Set("ID") replaces a member named
  // "id".
  size_t position = index_.Find(names_.Get(), name, options_.caseInsensitiveNames);
  if (position != NameIndex::kNone) {
    values_[position] = std::move(value);
    return;
  }
  names_.Edit(values_.size() + 1).emplace_back(name);
  values_.push_back(std::move(value));
}

ptrdiff_t JsonDoc::IndexOf(std::string_view name) const {
  // Arrays and undefined documents report -1 rather than throwing, so Find and Delete return null
  // or false for them.
  if (kind_ != JsonDocKind::Object) return -1;
  size_t position = index_.Find(names_.Get(), name, options_.caseInsensitiveNames);
  return position == NameIndex::kNone ? -1 : static_cast<ptrdiff_t>(position);
}

const Variant* JsonDoc::Find(std::string_view name) const {
  ptrdiff_t position = IndexOf(name);
  return position < 0 ? nullptr : &values_[static_cast<size_t>(position)];
}

Variant* JsonDoc::Find(std::string_view name) {
  ptrdiff_t position = IndexOf(name);
  return position < 0 ? nullptr : &values_[static_cast<size_t>(position)];
}

void JsonDoc::DeleteAt(size_t index) {
  if (index >= values_.size()) throw EJsonDocError("Out of range index " + std::to_string(index));
  // Values and names are erased at the same position to stay parallel.
  values_.erase(values_.begin() + static_cast<ptrdiff_t>(index));
  if (kind_ == JsonDocKind::Object) {
    std::vector<std::string>& names = names_.Edit();
    names.erase(names.begin() + static_cast<ptrdiff_t>(index));
  }
  // Positions after the deleted one shift down by one, so the index cannot be kept.
  index_.Reset();
}

// Only the first member of that name goes; a duplicate stays.
bool JsonDoc::Delete(std::string_view name) {
  ptrdiff_t position = IndexOf(name);
  if (position < 0) return false;
  DeleteAt(static_cast<size_t>(position));
  return true;
}

void JsonDoc::AppendJson(std::string& out) const {
  NestingGuard nesting;
  switch (kind_) {
    case JsonDocKind::Undefined:
      out.append("null");
      return;
    case JsonDocKind::Array:
      out.push_back('[');
      for (size_t i = 0; i < values_.size(); ++i) {
        if (i) out.push_back(',');
        AppendVariantJson(out, values_[i]);
      }
      out.push_back(']');
      return;
    case JsonDocKind::Object:
      out.push_back('{');
      for (size_t i = 0; i < values_.size(); ++i) {
        if (i) out.push_back(',');
        // Names are written as escaped JSON strings; each value goes through AppendVariantJson.
        AppendJsonString(out, names_.Get()[i]);
        out.push_back(':');
        AppendVariantJson(out, values_[i]);
      }
      out.push_back('}');
      return;
  }
}

std::string JsonDoc::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

bool JsonDoc::operator==(const JsonDoc& other) const {
  // Options are not compared, and names must match in order: {a,b} and {b,a} with the same values
  // differ.
  return kind_ == other.kind_ && names_.Get() == other.names_.Get() && values_ == other.values_;
}

}  // namespace rz
