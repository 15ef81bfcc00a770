// The 30 template helpers: JSON, HTTP, lists, alignment, dates, encodings, digests, CSV,
// conditions, expressions and one-time codes. Each takes one value and gives one; a value of
// the wrong shape gives null.
#include "templates/template_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/dates/dates.h"
#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/text_numbers.h"
#include "common/text/text_shape.h"
#include "common/text/utf8.h"
#include "common/values/json_doc.h"
#include "common/values/json_writer.h"
#include "crypto/digest.h"
#include "crypto/totp.h"
#include "http/http_requests.h"
#include "templates/template_text.h"
#include "text/expression.h"

namespace rz::templates {
namespace {

// Null unless the value holds a document of exactly that kind, so a helper tests a shape and takes
// the document in one step.
const JsonDoc* DocOf(const Variant& value, JsonDocKind kind) {
  return value.IsDocument() && value.Doc().Kind() == kind ? &value.Doc() : nullptr;
}
const JsonDoc* ArrayOf(const Variant& value) { return DocOf(value, JsonDocKind::Array); }
const JsonDoc* ObjectOf(const Variant& value) { return DocOf(value, JsonDocKind::Object); }

Variant TextResult(std::string text) { return Variant::Text(std::move(text)); }

// Moves each item into a new JSON array, so callers hand over a vector they no longer need; FIRST,
// LAST and SLICE pass copies of a sub-range.
Variant ArrayResult(std::vector<Variant> items) {
  JsonDoc array = JsonDoc::NewArray();
  array.Reserve(items.size());
  for (Variant& item : items) array.Add(std::move(item));
  return Variant::Document(std::move(array));
}

// Empty text fails this test, so a separator or member name of "" sends JOIN and JOINVALUES to
// their other shapes or to null.
bool IsStringWithText(const Variant& value) { return value.IsText() && !value.TextValue().empty(); }

// TOJSON2: null and empty give null, and text becomes one quoted JSON string. Any other value is
// taken as its text. When that text starts, after bytes up to 32, with "[" or "{", it is parsed
// and written again with every non-ASCII character escaped. Otherwise the text itself is returned,
// as for an integer 5 giving "5".
Variant ToJson2(const Variant& value) {
  if (value.IsEmptyOrNull()) return Variant();
  if (value.IsText()) {
    std::string out;
    AppendJsonString(out, value.TextValue());
    return TextResult(std::move(out));
  }
  // A lone number takes the same JSON form as one inside a list or an object (null when it is
  // not finite), not its plain text ("nan", "inf").
  if (value.Kind() == VariantKind::Double || value.Kind() == VariantKind::Single)
    return TextResult(VariantToJson(value));
  std::string text = value.ToText();
  size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 32) ++start;
  if (start < text.size() && (text[start] == '[' || text[start] == '{')) {
    // Parsing starts at the bracket, so the leading blanks are not in the result.
    Variant parsed = JsonDoc::ParseValue(std::string_view(text).substr(start));
    return TextResult(EscapeNonAscii(VariantToJson(parsed)));
  }
  return TextResult(std::move(text));
}

bool IsWebUrl(std::string_view url) {
  return SameTextAscii(url.substr(0, 7), "http://") || SameTextAscii(url.substr(0, 8), "https://");
}

// The reply as a document when it says it is JSON, else as text; null for any failure. Only web
// URLs: the transfer engine would also read local files for a file:// URL a template was given.
// The request's default bounds hold: a reply larger than the default reply limit, or one that
// trickles in past the time-out at the floor rate, is a failure, as the rendering keeps the
// interpreter lock while it waits.
template <class Send>
Variant HttpReply(const std::string& url, bool verify, Send&& send) {
  if (!IsWebUrl(url)) return Variant();
  try {
    http::HttpRequestOptions options;
    // The bundle field only ever gets "1" or "0" here, chosen by the helper's name: the ...SAFE
    // entries pass true.
    options.serverCABundle = verify ? "1" : "0";
    // One second to connect; every other bound keeps the request's default.
    options.connectTimeOutMS = 1000;
    http::HttpResponse response;
    send(response, options);
    // Only a failure to reach the server gives null. An error status from the server still returns
    // its body, as text or as a document.
    if (response.status == http::kClientSideConnectionError) return Variant();
    // A reply marked as JSON is parsed into a value; any other reply is kept as text.
    if (response.IsJson()) return JsonDoc::ParseValue(response.content);
    return TextResult(std::move(response.content));
  } catch (const std::exception&) {
    return Variant();
  }
}

template <bool Verify>
Variant HttpGet(const Variant& value) {
  if (value.IsEmptyOrNull()) return Variant();
  std::string url;
  if (const JsonDoc* parts = ArrayOf(value)) {
    for (const Variant& part : parts->Values()) url += HelperText(part);
  } else {
    url = HelperText(value);
  }
  return HttpReply(url, Verify, [&](http::HttpResponse& response, const http::HttpRequestOptions& options) {
    http::SendHttpRequest(response, url, "GET", {}, options);
  });
}

template <bool Verify>
Variant HttpPost(const Variant& value) {
  // HTTPPOST: [url, body]. Fewer than two items give null, and items after the second are ignored.
  // The body is the second item's text, sent as application/json with a JSON Accept header.
  const JsonDoc* items = ArrayOf(value);
  if (!items || items->Count() < 2) return Variant();
  std::string url = HelperText(items->Value(0)), body = HelperText(items->Value(1));
  return HttpReply(url, Verify, [&](http::HttpResponse& response, const http::HttpRequestOptions& options) {
    http::HttpRequestOptions withAccept = options;
    withAccept.extraHeader = "Accept: application/json";
    http::SendHttpRequestWithBody(response, url, body, "POST", "application/json", "", SecretText(), {}, withAccept);
  });
}

// Appends a joined item, counted first: a long separator between many items would otherwise
// make gigabytes before the rendering refuses them.
void AppendJoined(std::string& out, size_t index, std::string_view separator, std::string_view item) {
  text::RequireRenderedSize(out.size() + (index ? separator.size() : 0) + item.size());
  if (index) out += separator;
  out += item;
}

std::string JoinValues(const std::vector<Variant>& values, std::string_view separator) {
  // The separators' total is checked once up front, from their count (n - 1) and their length,
  // before any item's text is made.
  if (!values.empty()) text::RequireRenderedSize(values.size() - 1, separator.size());
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) AppendJoined(out, i, separator, HelperText(values[i]));
  return out;
}

std::string JoinNames(const JsonDoc& object, std::string_view separator) {
  // The same up-front check as in JoinValues, over the member names.
  if (object.Count()) text::RequireRenderedSize(object.Count() - 1, separator.size());
  std::string out;
  for (size_t i = 0; i < object.Count(); ++i) AppendJoined(out, i, separator, object.Name(i));
  return out;
}

// JOIN: a two-item array whose second item is non-empty text is always read as [list or object,
// separator]. It is null when the first item is neither, so ["a","b"] gives null while [[1,2],"-"]
// gives "1-2". Any other array joins its own items with ",", and an object joins its names.
Variant Join(const Variant& value) {
  const JsonDoc* items = ArrayOf(value);
  if (items && items->Count() == 2 && IsStringWithText(items->Value(1))) {
    const std::string& separator = items->Value(1).TextValue();
    if (const JsonDoc* list = ArrayOf(items->Value(0))) return TextResult(JoinValues(list->Values(), separator));
    if (const JsonDoc* object = ObjectOf(items->Value(0))) return TextResult(JoinNames(*object, separator));
    return Variant();
  }
  if (items) return TextResult(JoinValues(items->Values(), ","));
  if (const JsonDoc* object = ObjectOf(value)) return TextResult(JoinNames(*object, ","));
  return Variant();
}

// JOINVALUES: [rows, separator, name] picks the member `name` from each object row, skipping rows
// that are not objects or lack it. [object, separator] joins the object's member values. Example:
// [[{"a":1},{"b":2},{"a":3}], "/", "a"] gives "1/3".
Variant JoinMemberValues(const Variant& value) {
  const JsonDoc* items = ArrayOf(value);
  if (!items) return Variant();
  if (items->Count() >= 3 && items->Value(0).IsDocument() && IsStringWithText(items->Value(1)) &&
      IsStringWithText(items->Value(2))) {
    std::vector<Variant> picked;
    for (const Variant& entry : items->Value(0).Doc().Values()) {
      const JsonDoc* object = ObjectOf(entry);
      if (const Variant* member = object ? object->Find(items->Value(2).TextValue()) : nullptr) picked.push_back(*member);
    }
    return TextResult(JoinValues(picked, items->Value(1).TextValue()));
  }
  if (items->Count() == 2 && ObjectOf(items->Value(0)) && IsStringWithText(items->Value(1)))
    return TextResult(JoinValues(items->Value(0).Doc().Values(), items->Value(1).TextValue()));
  return Variant();
}

// GET: [object, dotted path, default]. With {"a":{"b":1}} and "a.b" it gives 1; a path that finds
// nothing gives the default item unchanged.
Variant Get(const Variant& value) {
  const JsonDoc* items = ArrayOf(value);
  if (!items || items->Count() != 3 || !ObjectOf(items->Value(0))) return Variant();
  const Variant* found = ValueAtPath(items->Value(0).Doc(), HelperText(items->Value(1)));
  return found ? *found : items->Value(2);
}

// COUNT: the items of an array or the members of an object. Any non-document, and an undefined
// document, give null.
Variant Count(const Variant& value) {
  if (!value.IsDocument() || value.Doc().IsUndefined()) return Variant();
  return Variant::Int64(static_cast<int64_t>(value.Doc().Count()));
}


// The width of PAD and PADLEFT: an integer, a float rounded, or the text of an integer.
int64_t PadWidth(const Variant& value) {
  // Floats round half away from zero, so 2.5 gives 3. A float outside the int64 range falls
  // through to the exception, and so does NaN, whose comparisons all fail. Any other kind, or text
  // that is not an integer, throws as well.
  if (value.IsInteger()) return value.AsInt64();
  if (value.IsFloat()) {
    double rounded = std::round(value.AsDouble());
    if (rounded >= -9.2233720368547758e18 && rounded < 9.2233720368547758e18) return static_cast<int64_t>(rounded);
  } else if (auto parsed = value.IsText() ? ParseInt64(value.TextValue()) : std::nullopt) {
    return *parsed;
  }
  throw EPelkException("Could not convert variant of type (" + HelperText(value) + ") into type (Int64)");
}

template <bool Left>
Variant Pad(const Variant& value) {
  const JsonDoc* items = ArrayOf(value);
  // PAD and PADLEFT: [text, width] or [text, width, pad]. Any other shape gives empty text, not
  // null.
  if (!items || (items->Count() != 2 && items->Count() != 3)) return TextResult("");
  const std::string source = HelperText(items->Value(0));
  std::string text;
  // Each CRLF pair becomes one space, so a line break takes one column.
  for (std::string_view rest = source; !rest.empty();) {
    bool pair = rest.size() > 1 && rest[0] == '\r' && rest[1] == '\n';
    text += pair ? ' ' : rest[0];
    rest.remove_prefix(pair ? 2 : 1);
  }
  std::replace(text.begin(), text.end(), Left ? '\r' : '\n', ' ');
  int64_t width = PadWidth(items->Value(1));
  std::string padText = items->Count() == 3 ? HelperText(items->Value(2)) : " ";
  // Only the first byte of the pad text is used, and empty pad text falls back to a space.
  char pad = padText.empty() ? ' ' : padText[0];
  // The length counts UTF-8 characters, not bytes, so "é" is one column.
  auto length = static_cast<int64_t>(Utf8Length(text));
  // A text longer than the width, which may be 0 or below: its first width - 1 characters and "*".
  if (length > width) {
    // "abcdef" at width 4 keeps 3 characters and gives "abc*". Widths of 1, 0 or below give "*"
    // alone.
    size_t kept = static_cast<size_t>(std::max<int64_t>(width - 1, 0));
    return TextResult(std::string(Utf8FirstCharacters(text, kept)) + "*");
  }
  // The padding is counted before it is made: a width of billions fails as the rendering would.
  text::RequireRenderedSize(text.size() + static_cast<uint64_t>(width - length));
  // Here width >= length >= 0, so the cast to size_t cannot wrap.
  auto columns = static_cast<size_t>(width);
  return TextResult(Left ? PadLeft(text, columns, pad) : PadRight(text, columns, pad));
}

// Which part of the local date and time LOCALDATETIME, LOCALDATE and LOCALTIME write.
enum class LocalPart { DateTime, Date, Time };

template <LocalPart Part>
Variant LocalDateTime(const Variant& value) {
  if (value.IsEmptyOrNull()) return Variant();
  double utc = 0;
  // Dates, integers and floats are taken as a date value in days. Text must be an ISO date, and
  // the NaN default marks text that does not parse.
  if (value.Kind() == VariantKind::DateTime || value.IsInteger() || value.IsFloat()) {
    utc = value.AsDouble();
  } else if (value.IsText()) {
    utc = IsoStrToDateTime(value.TextValue(), true, false, std::nan(""));
    if (std::isnan(utc)) return Variant();
  } else {
    return Variant();
  }
  // A value outside the calendar gives null before decoding. The zone bias, in minutes, is then
  // divided by 1440 into days, the unit of the value, so 90 minutes adds 0.0625.
  if (DateTimeOutOfRange(utc)) return Variant();
  // The offset of the process's start: later daylight-saving changes are not followed.
  DateTimeParts parts = DecodeDateTime(utc + ZoneBiasMinutes() / 1440.0);
  char buffer[48];
  if (Part == LocalPart::Date) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
  } else if (Part == LocalPart::Time) {
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", parts.hour, parts.minute, parts.second);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", parts.year, parts.month, parts.day,
                  parts.hour, parts.minute, parts.second);
  }
  return TextResult(buffer);
}

template <bool First>
Variant FirstOrLast(const Variant& value) {
  // FIRST and LAST: [list, n] with an integer n. An n at or past the size gives the whole list,
  // and n of 0 or below gives an empty one. Example: [[1,2,3],2] gives [1,2] for FIRST and [2,3]
  // for LAST.
  const JsonDoc* items = ArrayOf(value);
  if (!items || items->Count() != 2 || !ArrayOf(items->Value(0)) || !items->Value(1).IsInteger()) return Variant();
  const std::vector<Variant>& list = items->Value(0).Doc().Values();
  int64_t n = items->Value(1).AsInt64();
  if (n >= static_cast<int64_t>(list.size())) return ArrayResult(list);
  size_t count = static_cast<size_t>(std::max<int64_t>(n, 0));
  return First ? ArrayResult({list.begin(), list.begin() + static_cast<ptrdiff_t>(count)})
               : ArrayResult({list.end() - static_cast<ptrdiff_t>(count), list.end()});
}

Variant Slice(const Variant& value) {
  // SLICE: [list, start, end], zero-based with end excluded. A negative start counts from the end,
  // and an end of 0 or below is added to the size.
  const JsonDoc* items = ArrayOf(value);
  if (!items || items->Count() != 3 || !ArrayOf(items->Value(0)) || !items->Value(1).IsInteger() ||
      !items->Value(2).IsInteger())
    return Variant();
  const std::vector<Variant>& list = items->Value(0).Doc().Values();
  int64_t count = static_cast<int64_t>(list.size());
  int64_t start = items->Value(1).AsInt64(), end = items->Value(2).AsInt64();
  // A start below 1 together with an end at or past the size returns the whole list before any
  // adjustment.
  if (start < 1 && end >= count) return ArrayResult(list);
  // [a,b,c,d,e] with -2 and 0 gives start 3 and end 5, so [d,e]; with 1 and 3 it gives [b,c]. A
  // start past the end is clamped to the last index.
  if (start < 0) start += count;
  start = std::clamp<int64_t>(start, 0, std::max<int64_t>(count - 1, 0));
  if (end < 1) end += count;
  end = std::min(end, count);
  if (end <= start) return ArrayResult({});
  return ArrayResult({list.begin() + start, list.begin() + end});
}

Variant B64Encode(const Variant& value) { return TextResult(Base64Encode(HelperText(value))); }
// B64DECODE gives empty text, not null, for input that does not decode.
Variant B64Decode(const Variant& value) { return TextResult(Base64Decode(HelperText(value)).value_or("")); }

// The hex digest of the value's helper text, so null and empty values are both hashed as "null".
template <crypto::HashAlgorithm Algorithm>
Variant DigestOf(const Variant& value) {
  return TextResult(crypto::DigestHex(Algorithm, HelperText(value)));
}

// Only the low 8 bits are kept, so 321 gives 65, "A". A float is truncated toward zero first, and
// any other value gives a zero byte.
char ByteOf(const Variant& value) {
  int64_t number = value.IsInteger() ? value.AsInt64() : value.IsFloat() ? static_cast<int64_t>(value.AsDouble()) : 0;
  return static_cast<char>(number & 0xFF);
}

// CHR: a list gives one byte per item, in order; any other value gives one byte.
Variant Chr(const Variant& value) {
  std::string out;
  if (const JsonDoc* items = ArrayOf(value)) {
    for (const Variant& item : items->Values()) out += ByteOf(item);
  } else {
    out += ByteOf(value);
  }
  return TextResult(std::move(out));
}

// ITEMS: an object becomes a list of {key, value} objects in member order; anything else gives
// null.
Variant Items(const Variant& value) {
  const JsonDoc* object = ObjectOf(value);
  if (!object) return Variant();
  std::vector<Variant> pairs;
  for (size_t i = 0; i < object->Count(); ++i) {
    JsonDoc pair = JsonDoc::NewObject();
    pair.AddMember("key", Variant::Text(object->Name(i)));
    pair.AddMember("value", object->Value(i));
    pairs.push_back(Variant::Document(std::move(pair)));
  }
  return ArrayResult(std::move(pairs));
}

// Floating-point numbers and dates count as false, whatever their value.
bool IifTrue(const Variant& value) {
  // Booleans count as they are, integers when non-zero, and text and documents when non-empty.
  // Null and every remaining kind count as false.
  if (value.Kind() == VariantKind::Boolean) return value.AsBoolean();
  if (value.IsInteger()) return value.AsInt64() != 0;
  if (value.IsBigInteger()) return true;  // never zero
  if (value.IsText()) return !value.TextValue().empty();
  if (value.IsDocument()) return value.Doc().Count() != 0;
  return false;
}

// IIF: exactly [condition, then, else]. Both branches arrive already made, and the one not chosen
// is simply dropped.
Variant Iif(const Variant& value) {
  const JsonDoc* items = ArrayOf(value);
  if (!items || items->Count() != 3) return Variant();
  return IifTrue(items->Value(0)) ? items->Value(1) : items->Value(2);
}

Variant Uncamel(const Variant& value) { return TextResult(UnCamelCase(HelperText(value))); }
Variant Unsnake(const Variant& value) { return TextResult(UnSnakeCase(HelperText(value))); }

// Maps a variable's value into the expression language. Text, booleans and numbers keep their
// kind, with floats and big integers checked before plain integers. Anything else, such as a
// document or null, goes in as its helper text, null as "null".
text::ExprValue ExprFromVariant(const Variant& value) {
  if (value.IsText()) return value.TextValue();
  if (value.Kind() == VariantKind::Boolean) return value.AsBoolean();
  // The language's numbers are 64-bit integers and doubles: a bigger integer is its nearest double.
  if (value.IsFloat() || value.IsBigInteger()) return value.AsDouble();
  if (value.IsInteger()) return value.AsInt64();
  return HelperText(value);
}

// The alternatives' order is bool, int64, double, ExprDate, then text, as this index switch
// assumes. An ExprDate comes back as a date value of the same days.
Variant VariantFromExpr(const text::ExprValue& value) {
  switch (value.index()) {
    case 0: return Variant::Boolean(std::get<bool>(value));
    case 1: return Variant::Int64(std::get<int64_t>(value));
    case 2: return Variant::Double(std::get<double>(value));
    case 3: return Variant::DateTime(std::get<text::ExprDate>(value).days);
    default: return Variant::Text(std::get<std::string>(value));
  }
}

// EVALUATE: [expression, variables, fallback]. The second item, when it is an object, supplies the
// names, and the resolver reads each one once at parse time. An empty array or empty object is
// taken as its own text for the expression.
Variant Evaluate(const Variant& value) {
  const JsonDoc* items = ArrayOf(value);
  bool emptyDoc = value.IsDocument() && value.Doc().Count() == 0;
  if (!items && !emptyDoc) return Variant();
  const JsonDoc* vars = items && items->Count() >= 2 ? ObjectOf(items->Value(1)) : nullptr;
  std::string expression = items && items->Count() > 0 ? HelperText(items->Value(0)) : HelperText(value);
  try {
    return VariantFromExpr(
        text::EvaluateExpression(expression, [vars](std::string_view name) -> std::optional<text::ExprValue> {
          const Variant* member = vars ? vars->Find(name) : nullptr;
          if (!member) return std::nullopt;
          return ExprFromVariant(*member);
        }));
  } catch (const EPelkException& failure) {
    // A failure gives the third item when there is one, else the message as text, so a bad
    // expression still renders.
    if (items && items->Count() >= 3) return items->Value(2);
    return TextResult("Error evaluating: " + failure.Message());
  }
}

// The code as its six digits: an integer would drop the leading zeros users must type.
Variant CalcTotp(const Variant& value) {
  char code[16];
  // The %06d form pads with zeros, so 4321 gives "004321".
  std::snprintf(code, sizeof code, "%06d", static_cast<int>(crypto::TotpCalculate(HelperText(value), -1)));
  return TextResult(code);
}

}  // namespace

const text::MustacheHelpers& TemplateHelpers() {
  // Built on the first call and kept for the process: a table of 30 names, each mapped to its
  // function, with the ...SAFE HTTP names passing true for verification.
  static constinit ForkSafeLazy<const text::MustacheHelpers> helpers;
  return helpers.Get([] { return text::MustacheHelpers{
      {"TOJSON2", ToJson2},
      {"HTTPGET", HttpGet<false>},
      {"HTTPGETSAFE", HttpGet<true>},
      {"HTTPPOST", HttpPost<false>},
      {"HTTPPOSTSAFE", HttpPost<true>},
      {"JOIN", Join},
      {"JOINVALUES", JoinMemberValues},
      {"GET", Get},
      {"COUNT", Count},
      {"PAD", Pad<false>},
      {"PADLEFT", Pad<true>},
      {"LOCALDATETIME", LocalDateTime<LocalPart::DateTime>},
      {"LOCALDATE", LocalDateTime<LocalPart::Date>},
      {"LOCALTIME", LocalDateTime<LocalPart::Time>},
      {"FIRST", FirstOrLast<true>},
      {"LAST", FirstOrLast<false>},
      {"SLICE", Slice},
      {"B64ENCODE", B64Encode},
      {"B64DECODE", B64Decode},
      {"SHA256", DigestOf<crypto::HashAlgorithm::Sha256>},
      {"SHA1", DigestOf<crypto::HashAlgorithm::Sha1>},
      {"MD5", DigestOf<crypto::HashAlgorithm::Md5>},
      {"CHR", Chr},
      {"CSV", CsvHelper},
      {"ITEMS", Items},
      {"IIF", Iif},
      {"UNCAMELCASE", Uncamel},
      {"UNSNAKECASE", Unsnake},
      {"EVALUATE", Evaluate},
      {"CALCTOTP", CalcTotp},
  }; });
}

}  // namespace rz::templates
