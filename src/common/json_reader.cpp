// Turning parsed JSON into JSON documents, variants and superobject values.
#include "common/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/json_doc.h"
#include "common/super_object.h"

namespace rz {
namespace {

// Whether the bytes the parser may read past the text's end can be read where the text is.
// The parser reads up to SIMDJSON_PADDING bytes beyond the end (and makes no use of them):
// when they lie in the page of the text's last byte, reading them cannot fault, and the text
// needs no padded copy. A page is at least 4 KB everywhere we run. Sanitisers see such reads as
// overflows, so their builds always copy.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RZ_ADDRESS_SANITIZER 1
#endif
#endif
bool PaddingReadable(std::string_view json) noexcept {
#if defined(__SANITIZE_ADDRESS__) || defined(RZ_ADDRESS_SANITIZER)
  (void)json;
  return false;
#else
  constexpr uintptr_t kPage = 4096;
  if (json.empty()) return false;
  uintptr_t last = reinterpret_cast<uintptr_t>(json.data() + json.size() - 1);
  return (last & (kPage - 1)) + simdjson::SIMDJSON_PADDING < kPage;
#endif
}

// A parser with a padded copy of the input for the texts that need one: both keep their buffers
// between calls (the parser's own copy would be a fresh allocation per call).
struct Parser {
  simdjson::dom::parser parser;
  std::vector<char> padded;

  simdjson::simdjson_result<simdjson::dom::element> Parse(std::string_view json) {
    // A huge document once parsed should not pin its buffers for the thread's lifetime.
    constexpr size_t kKeep = 16 << 20;
    if (std::max(parser.capacity(), padded.size()) > kKeep && json.size() < kKeep / 4) {
      padded = std::vector<char>();
      parser = simdjson::dom::parser();
    }
    if (PaddingReadable(json)) return parser.parse(json.data(), json.size(), false);
    size_t needed = json.size() + simdjson::SIMDJSON_PADDING;
    if (padded.size() < needed) padded.resize(needed + needed / 4);
    std::memcpy(padded.data(), json.data(), json.size());
    std::memset(padded.data() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser.parse(padded.data(), json.size(), false);
  }
};

// This thread's parsers, one per nesting depth of the parses being read.
struct ThreadParsers {
  std::vector<std::unique_ptr<Parser>> byDepth;
  size_t depth = 0;

  static ThreadParsers& Get() {
    thread_local ThreadParsers instance;
    return instance;
  }
};

struct VariantBuilder {
  const JsonDocOptions& options;

  Variant Null() { return Variant::Null(); }
  Variant Boolean(bool value) { return Variant::Boolean(value); }
  Variant Integer(int64_t value) { return Variant::Int64(value); }
  Variant Double(double value) { return Variant::Double(value); }
  Variant String(std::string_view text) { return Variant::Text(std::string(text)); }

  JsonDoc BeginArray(size_t count) {
    JsonDoc doc = JsonDoc::NewArray(options);
    doc.Reserve(count);
    return doc;
  }
  void AddItem(JsonDoc& doc, size_t, Variant&& item) { doc.Add(std::move(item)); }
  Variant EndArray(JsonDoc&& doc) { return Variant::Document(std::move(doc)); }
  JsonDoc BeginObject(size_t count) {
    JsonDoc doc = JsonDoc::NewObject(options);
    doc.Reserve(count);
    return doc;
  }
  void AddMember(JsonDoc& doc, std::string_view name, Variant&& value) {
    doc.AddMember(std::string(name), std::move(value));
  }
  Variant EndObject(JsonDoc&& doc) { return Variant::Document(std::move(doc)); }
};

struct SuperObjectBuilder {
  SuperObjectPtr Null() { return SuperObject::NewNull(); }
  SuperObjectPtr Boolean(bool value) { return SuperObject::NewBoolean(value); }
  SuperObjectPtr Integer(int64_t value) { return SuperObject::NewInteger(value); }
  SuperObjectPtr Double(double value) { return SuperObject::NewDouble(value); }
  SuperObjectPtr String(std::string_view text) { return SuperObject::NewString(std::string(text)); }

  SuperObjectPtr BeginArray(size_t count) {
    SuperObjectPtr array = SuperObject::NewArray();
    array->Items().reserve(count);
    return array;
  }
  void AddItem(SuperObjectPtr& array, size_t, SuperObjectPtr&& item) { array->Append(std::move(item)); }
  SuperObjectPtr EndArray(SuperObjectPtr&& array) { return std::move(array); }
  SuperObjectPtr BeginObject(size_t) { return SuperObject::NewObject(); }
  void AddMember(SuperObjectPtr& object, std::string_view name, SuperObjectPtr&& value) {
    object->SetMember(name, std::move(value));
  }
  SuperObjectPtr EndObject(SuperObjectPtr&& object) { return std::move(object); }
};

}  // namespace

ParsedJson::ParsedJson(std::string_view json) {
  ThreadParsers& parsers = ThreadParsers::Get();
  if (parsers.depth == parsers.byDepth.size()) parsers.byDepth.push_back(std::make_unique<Parser>());
  simdjson::error_code error = parsers.byDepth[parsers.depth]->Parse(json).get(root_);
  if (error) throw EJsonParseError(std::string("Invalid JSON: ") + simdjson::error_message(error));
  depth_ = &parsers.depth;
  ++*depth_;  // only a parse that succeeded holds its parser (the destructor will not run)
}

ParsedJson::~ParsedJson() { --*depth_; }

JsonDoc JsonDoc::Parse(std::string_view json, JsonDocOptions options) {
  ParsedJson parsed(json);
  simdjson::dom::element_type type = parsed.Root().type();
  if (type != simdjson::dom::element_type::ARRAY && type != simdjson::dom::element_type::OBJECT)
    throw EJsonParseError("Invalid JSON: an object or an array is expected");
  VariantBuilder builder{options};
  return std::move(WalkJson(parsed.Root(), builder).Doc());
}

Variant JsonDoc::ParseValue(std::string_view json, JsonDocOptions options) {
  ParsedJson parsed(json);
  VariantBuilder builder{options};
  return WalkJson(parsed.Root(), builder);
}

bool JsonDoc::TryParse(std::string_view json, JsonDoc& out, JsonDocOptions options) {
  try {
    out = Parse(json, options);
    return true;
  } catch (const EJsonParseError&) {
    return false;
  }
}

SuperObjectPtr SuperObject::Parse(std::string_view json) {
  ParsedJson parsed(json);
  SuperObjectBuilder builder;
  return WalkJson(parsed.Root(), builder);
}

SuperObjectPtr SuperObject::TryParse(std::string_view json) noexcept {
  try {
    return Parse(json);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace rz
