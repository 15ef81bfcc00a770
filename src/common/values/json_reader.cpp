// Turning parsed JSON into JSON documents, variants and superobject values.
#include "common/values/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/exit_phase.h"
#include "common/forced_unwind.h"
#include "common/sanitizer_build.h"
#include "common/text/ascii.h"
#include "common/values/json_doc.h"
#include "common/values/nesting.h"
#include "common/values/super_object.h"

namespace rz {
namespace {

// Whether the bytes the parser may read past the text's end can be read where the text is.
// The parser reads up to SIMDJSON_PADDING bytes beyond the end (and makes no use of them):
// when they lie in the page of the text's last byte, reading them cannot fault, and the text
// needs no padded copy. A page is at least 4 KB everywhere we run. Sanitisers see such reads as
// overflows, so their builds always copy.
bool PaddingReadable(std::string_view json) noexcept {
#if defined(RZ_ADDRESS_SANITIZER)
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
    // A parser's first parse, and a parse after the reset below, make its implementation through
    // the library's static objects, which the exit destroys: see common/exit_phase.h.
    ParkIfExiting();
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

static_assert(kMaxNestingDepth == simdjson::DEFAULT_MAX_DEPTH, "what is parsed must be walkable again");


// The length of the JSON number at the start of `text` (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
// or 0 when it starts with none.
size_t NumberLength(std::string_view text) noexcept {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && IsAsciiDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// Whether the parser fails to read this JSON number. Shorter numbers without an exponent fit
// 64 bits and are not asked about.
bool ParserRefuses(std::string_view number, simdjson::dom::parser& parser) {
  constexpr size_t kShortest = 19;
  if (number.size() < kShortest && number.find_first_of("eE") == std::string_view::npos) return false;
  ParkIfExiting();  // a fresh parser's first parse reaches the library's state: see common/exit_phase.h
  simdjson::dom::element ignored;
  return parser.parse(simdjson::padded_string(number)).get(ignored) == simdjson::NUMBER_ERROR;
}

// The text with each number the parser refuses written as a string; `outsize` receives their
// places among the string values (strings not followed by ":"), in document order. Text that
// is not JSON comes out as invalid as it went in.
std::string QuoteOutsizeNumbers(std::string_view json, std::vector<size_t>& outsize) {
  simdjson::dom::parser checker;
  std::string out;
  out.reserve(json.size() + 64);
  size_t strings = 0;
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, json.size());
      out.append(json.substr(i, end - i));
      i = end;
      size_t next = json.find_first_not_of(" \t\r\n", i);
      if (next == std::string_view::npos || json[next] != ':') ++strings;
      continue;
    }
    size_t length = c == '-' || IsAsciiDigit(c) ? NumberLength(json.substr(i)) : 0;
    if (length == 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::string_view number = json.substr(i, length);
    size_t next = json.find_first_not_of(" \t\r\n", i + length);
    bool isName = next != std::string_view::npos && json[next] == ':';  // invalid, and must stay so
    if (!isName && ParserRefuses(number, checker)) {
      outsize.push_back(strings++);
      out.push_back('"');
      out.append(number);
      out.push_back('"');
    } else {
      out.append(number);
    }
    i += length;
  }
  return out;
}

struct VariantBuilder {
  const JsonDocOptions& options;

  Variant Null() { return Variant::Null(); }
  Variant Boolean(bool value) { return Variant::Boolean(value); }
  Variant Integer(int64_t value) { return Variant::Int64(value); }
  // Beyond the signed 64-bit range: the exact digits.
  Variant Unsigned(uint64_t value) { return Variant::BigInteger(std::to_string(value)); }
  Variant Double(double value) { return Variant::Double(value); }
  Variant OutsizeNumber(std::string_view text) {
    if (IsIntegerText(text)) return Variant::BigInteger(std::string(text));
    return Variant::Double(OutsizeNumberToDouble(text));
  }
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
  SuperObjectPtr Unsigned(uint64_t value) { return SuperObject::NewBigInteger(std::to_string(value)); }
  SuperObjectPtr Double(double value) { return SuperObject::NewDouble(value); }
  SuperObjectPtr OutsizeNumber(std::string_view text) {
    if (IsIntegerText(text)) return SuperObject::NewBigInteger(std::string(text));
    return SuperObject::NewDouble(OutsizeNumberToDouble(text));
  }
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

double OutsizeNumberToDouble(std::string_view number) noexcept {
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)end;
  if (error != std::errc::result_out_of_range) return value;
  // Past the range one way or the other: the decimal exponent of the first significant digit
  // tells which.
  bool negative = !number.empty() && number.front() == '-';
  size_t mark = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, mark).substr(negative ? 1 : 0);
  long exponent = 0;
  if (mark != std::string_view::npos) {
    std::string_view digits = number.substr(mark + 1);
    bool negativeExponent = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1L << 40);
    if (negativeExponent) exponent = -exponent;
  }
  // The value is 0.d... times ten to the power (position + exponent), d the first significant digit.
  size_t point = std::min(mantissa.find('.'), mantissa.size());
  size_t first = std::min(mantissa.find_first_not_of("0."), mantissa.size());
  long position = first < point ? static_cast<long>(point - first) : static_cast<long>(point + 1) - static_cast<long>(first);
  bool overflow = exponent + position > 0;
  double magnitude = overflow ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

bool IsIntegerText(std::string_view number) noexcept { return number.find_first_of(".eE") == std::string_view::npos; }

ParsedJson::ParsedJson(std::string_view json) {
  ThreadParsers& parsers = ThreadParsers::Get();
  if (parsers.depth == parsers.byDepth.size()) parsers.byDepth.push_back(std::make_unique<Parser>());
  Parser& parser = *parsers.byDepth[parsers.depth];
  simdjson::error_code error = parser.Parse(json).get(root_);
  if (error == simdjson::NUMBER_ERROR) {
    std::string quoted = QuoteOutsizeNumbers(json, outsize_);
    if (!outsize_.empty()) error = parser.Parse(quoted).get(root_);
  }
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
  return std::move(WalkJson(parsed, builder).Doc());
}

Variant JsonDoc::ParseValue(std::string_view json, JsonDocOptions options) {
  ParsedJson parsed(json);
  VariantBuilder builder{options};
  return WalkJson(parsed, builder);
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
  return WalkJson(parsed, builder);
}

SuperObjectPtr SuperObject::TryParse(std::string_view json) noexcept {
  return CatchAllButForcedUnwind([json] { return Parse(json); }, [] { return SuperObjectPtr(); });
}

}  // namespace rz
