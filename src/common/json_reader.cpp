// Turning parsed JSON into JSON documents, variants and superobject values.
#include "common/json_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/json_doc.h"
#include "common/super_object.h"

namespace rz {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// One parser per thread, with its own padded copy of the input: both keep their buffers between
// calls, so that parsing maps no memory once warm (the parser's own copy would be a fresh
// allocation per call).
struct ThreadParser {
  simdjson::dom::parser parser;
  std::vector<char> padded;

  static ThreadParser& Get() {
    thread_local ThreadParser instance;
    return instance;
  }

  simdjson::simdjson_result<simdjson::dom::element> Parse(std::string_view json) {
    // A huge document once parsed should not pin its buffers for the thread's lifetime.
    constexpr size_t kKeep = 16 << 20;
    if (padded.size() > kKeep && json.size() < kKeep / 4) {
      padded = std::vector<char>();
      parser = simdjson::dom::parser();
    }
    size_t needed = json.size() + simdjson::SIMDJSON_PADDING;
    if (padded.size() < needed) padded.resize(needed + needed / 4);
    std::memcpy(padded.data(), json.data(), json.size());
    std::memset(padded.data() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser.parse(padded.data(), json.size(), false);
  }
};

Variant ToVariant(element value, const JsonDocOptions& options);

JsonDoc ToDocument(element value, const JsonDocOptions& options) {
  if (value.type() == element_type::ARRAY) {
    JsonDoc doc = JsonDoc::NewArray(options);
    simdjson::dom::array array = Unwrap(value.get_array());
    doc.Reserve(array.size());
    for (element item : array) doc.Add(ToVariant(item, options));
    return doc;
  }
  JsonDoc doc = JsonDoc::NewObject(options);
  simdjson::dom::object object = Unwrap(value.get_object());
  doc.Reserve(object.size());
  for (simdjson::dom::key_value_pair member : object)
    doc.AddMember(std::string(member.key), ToVariant(member.value, options));
  return doc;
}

Variant ToVariant(element value, const JsonDocOptions& options) {
  switch (value.type()) {
    case element_type::ARRAY:
    case element_type::OBJECT:
      return Variant::Document(ToDocument(value, options));
    case element_type::INT64:
      return Variant::Int64(Unwrap(value.get_int64()));
    case element_type::UINT64:
      // Above the signed 64-bit range: kept as a number, with a double's precision.
      return Variant::Double(static_cast<double>(Unwrap(value.get_uint64())));
    case element_type::DOUBLE:
      return Variant::Double(Unwrap(value.get_double()));
    case element_type::STRING:
      return Variant::Text(std::string(Unwrap(value.get_string())));
    case element_type::BOOL:
      return Variant::Boolean(Unwrap(value.get_bool()));
    case element_type::NULL_VALUE:
      return Variant::Null();
  }
  return Variant::Null();
}

SuperObjectPtr ToSuperObject(element value) {
  switch (value.type()) {
    case element_type::ARRAY: {
      SuperObjectPtr array = SuperObject::NewArray();
      simdjson::dom::array items = Unwrap(value.get_array());
      array->Items().reserve(items.size());
      for (element item : items) array->Append(ToSuperObject(item));
      return array;
    }
    case element_type::OBJECT: {
      SuperObjectPtr object = SuperObject::NewObject();
      simdjson::dom::object members = Unwrap(value.get_object());
      for (simdjson::dom::key_value_pair member : members)
        object->SetMember(member.key, ToSuperObject(member.value));
      return object;
    }
    case element_type::INT64:
      return SuperObject::NewInteger(Unwrap(value.get_int64()));
    case element_type::UINT64:
      return SuperObject::NewDouble(static_cast<double>(Unwrap(value.get_uint64())));
    case element_type::DOUBLE:
      return SuperObject::NewDouble(Unwrap(value.get_double()));
    case element_type::STRING:
      return SuperObject::NewString(std::string(Unwrap(value.get_string())));
    case element_type::BOOL:
      return SuperObject::NewBoolean(Unwrap(value.get_bool()));
    case element_type::NULL_VALUE:
      return SuperObject::NewNull();
  }
  return SuperObject::NewNull();
}

}  // namespace

element ParseJsonElement(std::string_view json) {
  element root;
  simdjson::error_code error = ThreadParser::Get().Parse(json).get(root);
  if (error) throw EJsonParseError(std::string("Invalid JSON: ") + simdjson::error_message(error));
  return root;
}

JsonDoc JsonDoc::Parse(std::string_view json, JsonDocOptions options) {
  element root = ParseJsonElement(json);
  if (root.type() != element_type::ARRAY && root.type() != element_type::OBJECT)
    throw EJsonParseError("Invalid JSON: an object or an array is expected");
  return ToDocument(root, options);
}

Variant JsonDoc::ParseValue(std::string_view json, JsonDocOptions options) {
  return ToVariant(ParseJsonElement(json), options);
}

bool JsonDoc::TryParse(std::string_view json, JsonDoc& out, JsonDocOptions options) {
  try {
    out = Parse(json, options);
    return true;
  } catch (const EJsonParseError&) {
    return false;
  }
}

SuperObjectPtr SuperObject::Parse(std::string_view json) { return ToSuperObject(ParseJsonElement(json)); }

SuperObjectPtr SuperObject::TryParse(std::string_view json) noexcept {
  try {
    return Parse(json);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace rz
