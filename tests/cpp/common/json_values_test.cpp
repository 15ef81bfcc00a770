// JSON documents, superobject values and the copies between them.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/values/json_bridge.h"
#include "common/values/json_doc.h"
#include "common/values/json_writer.h"
#include "common/values/nesting.h"
#include "common/values/super_object.h"

namespace rz {
namespace {

TEST(JsonDoc, ParsesAndWritesBackInMemberOrder) {
  JsonDoc doc = JsonDoc::Parse(R"({"b":1,"a":[true,null,"x\n\u00e9",2.5,-7],"c":{}})");
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(doc.Name(0), "b");
  EXPECT_EQ(doc.Find("a")->Doc().Value(2).TextValue(), "x\n\xc3\xa9");
  EXPECT_EQ(doc.Find("a")->Doc().Value(4).Kind(), VariantKind::Int64);
  EXPECT_EQ(doc.ToJson(), "{\"b\":1,\"a\":[true,null,\"x\\n\xc3\xa9\",2.5,-7],\"c\":{}}");
}

TEST(JsonDoc, RejectsInvalidText) {
  for (const char* text : {"", "{", "[1,]", "{'a':1}", "nul", "[1] x", "\"\\ud800\""}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JsonDoc::ParseValue(text), EJsonParseError);
  }
  EXPECT_THROW(JsonDoc::Parse("3"), EJsonParseError);
  EXPECT_EQ(JsonDoc::ParseValue("\"x\"").TextValue(), "x");
}

// Numbers the parser cannot hold (integers past 64 bits, decimals past a double's range) do not
// fail the whole document (big integers keep their digits, read as a double they are the nearest
// one), and nothing around them moves: strings that spell numbers, names, and the values after them.
TEST(JsonDoc, NumbersBeyondTheParsersRangeKeepTheDocument) {
  const double inf = HUGE_VAL;
  struct Row {
    const char* json;
    std::vector<double> numbers;  // the numbers of the array, in order (NaN: a text)
    std::vector<const char*> texts;
  } rows[] = {
      {"[18446744073709551616]", {18446744073709551616.0}, {}},
      {"[1e400,-1e400,1E+999,-0.5e99999]", {inf, -inf, inf, -inf}, {}},
      {"[123456789012345678901234567890, 18446744073709551615, -9223372036854775808]",
       {1.2345678901234568e29, 18446744073709551615.0, -9223372036854775808.0}, {}},
      {"[\"1e400\", 1e400, \"x\", 99999999999999999999, \"\\\"2e400\"]", {NAN, inf, NAN, 1e20, NAN},
       {"1e400", "x", "\"2e400"}},
      {"[{\"1e400\": 1e400, \"k\": \"v\"}, 1e400, \"after\"]", {NAN, inf, NAN}, {"after"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    JsonDoc doc = JsonDoc::Parse(row.json);
    ASSERT_EQ(doc.Count(), row.numbers.size());
    size_t text = 0;
    for (size_t i = 0; i < doc.Count(); ++i) {
      const Variant& value = doc.Value(i);
      if (std::isnan(row.numbers[i])) {
        if (value.IsText()) {
          EXPECT_EQ(value.TextValue(), row.texts.at(text++));
        }
        continue;
      }
      EXPECT_TRUE(value.IsFloat() || value.IsInteger() || value.IsBigInteger()) << i;
      EXPECT_EQ(value.AsDouble(), row.numbers[i]) << i;
    }
    EXPECT_EQ(text, row.texts.size());
  }
  JsonDoc named = JsonDoc::Parse(R"([{"1e400": 1e400, "k": "v"}])");
  const JsonDoc& object = named.Value(0).Doc();
  EXPECT_EQ(object.Name(0), "1e400");
  EXPECT_EQ(object.Value(0).AsDouble(), inf);
  EXPECT_EQ(object.Find("k")->TextValue(), "v");
  EXPECT_EQ(SuperObject::Parse(R"({"a":1e400,"b":[18446744073709551616]})")->D("a"), inf);
  // Still not JSON: the numbers are no excuse for anything around them.
  for (const char* text : {"[1e400,]", "[1e400", "[01e400]", "[1e400 1]", "{1e400:1}", "[1e400]x", "[-]"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JsonDoc::ParseValue(text), EJsonParseError);
  }
}

// Integers past the signed 64-bit range keep their exact digits in both models and between
// them, as numbers: written back as they came, compared by value.
TEST(JsonValues, BigIntegersKeepTheirDigits) {
  const std::string numbers =
      "[9223372036854775807,9223372036854775808,9223372036854775809,18446744073709551615,"
      "18446744073709551616,12345678901234567890123,-9223372036854775808,-9223372036854775809,"
      "-18446744073709551617]";
  JsonDoc doc = JsonDoc::Parse(numbers);
  EXPECT_EQ(doc.ToJson(), numbers);
  EXPECT_EQ(doc.Value(0).Kind(), VariantKind::Int64);
  EXPECT_EQ(doc.Value(2).Kind(), VariantKind::BigInteger);
  EXPECT_EQ(doc.Value(2).ToText(), "9223372036854775809");
  EXPECT_EQ(doc.Value(3).AsUInt64(), 18446744073709551615u);
  EXPECT_EQ(doc.Value(4).AsUInt64(), 0u);  // beyond every integer read
  EXPECT_EQ(doc.Value(5).AsDouble(), 1.2345678901234568e22);
  EXPECT_EQ(doc.Value(8).AsDouble(), -18446744073709551617.0);
  EXPECT_TRUE(doc.Value(7).AsBoolean());
  EXPECT_EQ(Variant::BigInteger("-" + std::string(400, '9')).AsDouble(), -HUGE_VAL);

  SuperObjectPtr parsed = SuperObject::Parse(numbers);
  EXPECT_EQ(parsed->AsJson(), numbers);
  EXPECT_EQ(parsed->Item(4)->DataType(), SuperType::BigInteger);
  EXPECT_EQ(parsed->Clone()->AsJson(), numbers);
  SuperObjectPtr array = SuperObject::NewArray();
  DocVariantToSuperObject(doc, array);
  EXPECT_EQ(array->AsJson(), numbers);
  JsonDoc back;
  SuperObjectToDocVariant(parsed, back);
  EXPECT_EQ(back, doc);

  auto compare = [&](size_t a, size_t b) { return parsed->Item(a)->Compare(*parsed->Item(b)); };
  EXPECT_EQ(compare(0, 1), -1);  // 2^63 - 1 against 2^63
  EXPECT_EQ(compare(2, 1), 1);
  EXPECT_EQ(compare(7, 6), -1);  // -2^63 - 1 against -2^63
  EXPECT_EQ(compare(8, 7), -1);
  EXPECT_EQ(compare(5, 4), 1);
  EXPECT_EQ(compare(4, 4), 0);
  EXPECT_EQ(parsed->Item(4)->Compare(*SuperObject::NewDouble(1e30)), -1);
}

Variant NestedArrays(size_t depth) {
  Variant value = Variant::Int64(1);
  for (size_t i = 0; i < depth; ++i) {
    JsonDoc doc = JsonDoc::NewArray();
    doc.Add(std::move(value));
    value = Variant::Document(std::move(doc));
    VariantArray items;
    items.push_back(std::move(value));
    value = Variant::Array(std::move(items));
  }
  return value;
}

// A value nested far deeper than any walk allows (built through the API, which has no bound)
// is freed without recursing; in a child process, which a stack overflow would kill.
TEST(NestedValues, DeepValuesAreFreedWithoutRecursion) {
  EXPECT_EXIT(
      {
        { Variant deep = NestedArrays(500000); }
        {
          SuperObjectPtr root = SuperObject::NewObject();
          std::string path = "a";
          for (int i = 0; i < 300000; ++i) path += ".a";
          root->SetI(path, 1);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Every walk stops at the nesting bound with ENestingTooDeep; what the parser reads stays
// within it and can be written back.
TEST(NestedValues, WalksStopAtTheNestingBound) {
  EXPECT_THROW(VariantToJson(NestedArrays(kMaxNestingDepth)), ENestingTooDeep);
  Variant deepDoc = NestedArrays(kMaxNestingDepth);
  EXPECT_THROW(deepDoc.ToText(), ENestingTooDeep);
  EXPECT_EQ(VariantToJson(NestedArrays(kMaxNestingDepth / 2 - 1)).size(), 2 * (kMaxNestingDepth - 2) + 1);

  std::string deepest;
  for (int depth = kMaxNestingDepth; depth > 0 && deepest.empty(); --depth) {
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    if (JsonDoc doc; JsonDoc::TryParse(text, doc)) {
      EXPECT_EQ(doc.ToJson(), text);
      EXPECT_EQ(SuperObject::Parse(text)->AsJson(), text);
      SuperObjectPtr copy = SuperObject::NewArray();
      DocVariantToSuperObject(doc, copy);
      EXPECT_EQ(copy->AsJson(), text);
      deepest = text;
    }
  }
  EXPECT_GE(deepest.size(), 2u * (kMaxNestingDepth - 1));

  // Copies and comparisons recurse as deep as the value goes: built deeper than the bound
  // through the API, it fails them.
  EXPECT_THROW(Variant copy(deepDoc), ENestingTooDeep);
  Variant shallower = NestedArrays(kMaxNestingDepth / 2 - 1);
  Variant copy = shallower;
  EXPECT_TRUE(copy == shallower);
  EXPECT_THROW((void)(deepDoc == deepDoc), ENestingTooDeep);

  SuperObjectPtr cycle = SuperObject::NewArray();
  cycle->Append(cycle);  // a node that holds itself: as deep as a walk goes
  EXPECT_THROW(cycle->AsJson(), ENestingTooDeep);
  EXPECT_THROW(cycle->Clone(), ENestingTooDeep);
  JsonDoc target = JsonDoc::NewArray();
  EXPECT_THROW(SuperObjectToDocVariant(cycle, target), ENestingTooDeep);
  cycle->Items().clear();
}

// Text is parsed where it lies when the bytes the parser reads past its end are in the same page,
// and copied when they are not: a text that ends just before an unreadable page must parse
// without touching it, wherever it ends.
TEST(JsonDoc, ParsesTextThatEndsAtAnUnreadablePage) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  struct Unmap {
    void* map;
    size_t size;
    ~Unmap() { munmap(map, size); }
  } unmap{map, 2 * page};
  char* guard = static_cast<char*>(map) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  const std::string text = R"({"name":"x","list":[1,2.5,"long enough to be read in blocks"],"n":12345})";
  for (size_t gap : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    SCOPED_TRACE(gap);
    char* at = guard - gap - text.size();
    std::memcpy(at, text.data(), text.size());
    JsonDoc doc = JsonDoc::Parse(std::string_view(at, text.size()));
    EXPECT_EQ(doc.ToJson(), text);
  }
  std::memcpy(guard - 3, "[1,", 3);  // an unfinished text at the edge fails cleanly
  EXPECT_THROW(JsonDoc::Parse(std::string_view(guard - 3, 3)), EJsonParseError);
}

TEST(JsonDoc, LargeObjectsFindMembersThroughTheIndex) {
  JsonDoc doc = JsonDoc::NewObject();
  for (int i = 0; i < 1000; ++i) doc.Set("k" + std::to_string(i), Variant::Int32(i));
  doc.Set("k500", Variant::Int32(-1));
  EXPECT_EQ(doc.Count(), 1000u);
  EXPECT_EQ(doc.Find("k500")->AsInt64(), -1);
  EXPECT_EQ(doc.Find("k999")->AsInt64(), 999);
  EXPECT_EQ(doc.Find("missing"), nullptr);
  EXPECT_TRUE(doc.Delete("k0"));
  EXPECT_EQ(doc.IndexOf("k1"), 0);
  JsonDoc folded = JsonDoc::NewObject({.caseInsensitiveNames = true});
  folded.Set("Name", Variant::Int32(1));
  folded.Set("NAME", Variant::Int32(2));
  EXPECT_EQ(folded.Count(), 1u);
  EXPECT_EQ(folded.Find("name")->AsInt64(), 2);
}

// Objects of one shape keep one list of names between them (copies do as well); a change to
// one of them must never show in another.
TEST(JsonDoc, ObjectsSharingNamesChangeOnlyTheirOwn) {
  const std::string json = R"({"a":1,"b":2,"c":3})";
  const std::pair<const char*, void (*)(JsonDoc&)> edits[] = {
      {R"({"a":1,"b":2,"c":3,"d":4})", [](JsonDoc& doc) { doc.Set("d", Variant::Int32(4)); }},
      {R"({"a":1,"b":2,"c":3,"a":5})", [](JsonDoc& doc) { doc.AddMember("a", Variant::Int32(5)); }},
      {R"({"a":1,"c":3})", [](JsonDoc& doc) { doc.Delete("b"); }},
      {R"({"b":2,"c":3})", [](JsonDoc& doc) { doc.DeleteAt(0); }},
      {R"({"a":9,"b":2,"c":3})", [](JsonDoc& doc) { doc.Set("a", Variant::Int32(9)); }},
      {"null", [](JsonDoc& doc) { doc.Clear(); }},
  };
  for (const auto& [expected, edit] : edits) {
    SCOPED_TRACE(expected);
    JsonDoc first = JsonDoc::Parse(json), second = JsonDoc::Parse(json);
    ASSERT_TRUE(second.ShareNamesWith(first));
    JsonDoc copy = first;
    edit(first);
    EXPECT_EQ(first.ToJson(), expected);
    EXPECT_EQ(second.ToJson(), json);
    EXPECT_EQ(copy.ToJson(), json);
    edit(copy);
    EXPECT_EQ(copy.ToJson(), expected);
    EXPECT_EQ(second.ToJson(), json);
  }
  JsonDoc reordered = JsonDoc::Parse(R"({"b":1,"a":2,"c":3})"), original = JsonDoc::Parse(json);
  EXPECT_FALSE(reordered.ShareNamesWith(original));
  EXPECT_EQ(reordered.ToJson(), R"({"b":1,"a":2,"c":3})");
}

TEST(JsonWriter, NumbersAndEscapes) {
  struct Row {
    double value;
    const char* text;
  } rows[] = {{1.0, "1.0"},       {2.5, "2.5"},      {1e16, "1e+16"},     {1e-5, "1e-05"},
              {0.0001, "0.0001"}, {-0.0, "-0.0"},    {1.5e300, "1.5e+300"}, {123456789.125, "123456789.125"},
              {0.1, "0.1"},       {NAN, "null"},     {INFINITY, "null"}};
  for (const Row& row : rows) {
    std::string out;
    AppendJsonDouble(out, row.value);
    EXPECT_EQ(out, row.text);
  }
  std::string out;
  AppendJsonString(out, std::string("a\"\\\x01\x1f\t/\0z", 9));
  EXPECT_EQ(out, "\"a\\\"\\\\\\u0001\\u001f\\t/\\u0000z\"");
  out.clear();
  AppendCurrency(out, -15000);
  EXPECT_EQ(out, "-1.5");
  EXPECT_EQ(VariantToJson(Variant::DateTime(EncodeDateTime({2024, 3, 1, 12, 30, 0, 0}))), "\"2024-03-01T12:30:00\"");
}

// The writers check whole words or blocks and the ends of texts at once: a byte that needs an
// escape must be found at every position of texts of every length around a word's and a block's
// size, and a plain text must stay plain (bytes from 0x80 up included).
TEST(JsonWriter, EscapesFoundAtEveryPositionAndLength) {
  const std::pair<char, std::string> escapes[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  auto raw = [](std::string_view text) {  // the writer at a raw cursor
    std::string out(kEscapedRoomPerByte * text.size() + 2, '?');
    out.resize(static_cast<size_t>(WriteJsonQuoted(out.data(), text) - out.data()));
    return out;
  };
  for (size_t length = 1; length <= 40; ++length) {
    std::string plain(length, 'a');
    for (size_t i = 0; i < length; ++i)
      plain[i] = i % 3 == 1 ? '\xE9' : i % 7 == 5 ? ' ' : static_cast<char>('a' + i);
    std::string out;
    AppendJsonMemberName(out, plain, false);
    EXPECT_EQ(out, ",\"" + plain + "\":");
    EXPECT_EQ(raw(plain), "\"" + plain + "\"");
    for (size_t at = 0; at < length; ++at) {
      for (const auto& [byte, escaped] : escapes) {
        std::string text = plain;
        text[at] = byte;
        out.clear();
        AppendJsonString(out, text);
        std::string expected = "\"" + plain.substr(0, at) + escaped + plain.substr(at + 1) + "\"";
        EXPECT_EQ(out, expected) << "length " << length << " at " << at;
        EXPECT_EQ(raw(text), expected) << "length " << length << " at " << at;
      }
    }
  }
}

// Texts stored a character per 1, 2 or 4 bytes are written a block of 16 or 32 characters at a
// time into a layout at least as wide: a character that is not written as it is (an escape; a
// surrogate, which fails the text) must be found at every position of texts of every length
// around the blocks, among fillers at the edges of each width and of the surrogate range.
template <class Out, class In>
void CheckUnitsContent(std::initializer_list<uint32_t> fillers) {
  const std::pair<uint32_t, std::u32string> specials[] = {
      {'"', U"\\\""}, {'\\', U"\\\\"}, {'\n', U"\\n"}, {'\0', U"\\u0000"}, {0x1f, U"\\u001f"},
      {0x7f, U"\x7f"}, {0x80, U"\x80"}, {0xD800, U""}, {0xDFFF, U""}};
  for (uint32_t filler : fillers) {
    for (size_t length = 1; length <= 70; ++length) {
      for (size_t at = 0; at < length; ++at) {
        for (const auto& [special, escaped] : specials) {
          if (special > std::numeric_limits<In>::max()) continue;
          std::vector<In> text(length, static_cast<In>(filler));
          text[at] = static_cast<In>(special);
          std::vector<Out> out(kEscapedRoomPerByte * length);  // the room the writer asks for, no more
          Out* end = WriteJsonUnitsContent(out.data(), text.data(), length);
          bool surrogate = special >= 0xD800 && special <= 0xDFFF;
          SCOPED_TRACE(testing::Message() << "filler " << filler << " length " << length << " at " << at << " special " << special);
          if (surrogate) {
            EXPECT_EQ(end, nullptr);
            continue;
          }
          ASSERT_NE(end, nullptr);
          std::u32string expected(at, filler);
          expected += escaped;
          expected.append(length - at - 1, filler);
          EXPECT_EQ(std::u32string(out.data(), end), expected);
        }
      }
    }
  }
}

TEST(JsonWriter, WideTextsEscapedAtEveryPositionAndLength) {
  CheckUnitsContent<uint16_t, uint8_t>({'a', 0xE9, 0xFF});
  CheckUnitsContent<uint16_t, uint16_t>({'a', 0xFF, 0x100, 0x2713, 0xD7FF, 0xE000, 0xFFFF});
  CheckUnitsContent<uint32_t, uint8_t>({'a', 0xFF});
  CheckUnitsContent<uint32_t, uint16_t>({'a', 0x2713, 0xE000, 0xFFFF});
  CheckUnitsContent<uint32_t, uint32_t>({'a', 0xFFFF, 0x10000, 0x1F600, 0x10FFFF});
}

TEST(DateTimeValue, CalendarRoundTrip) {
  DateTimeValue friday = EncodeDateTime({2024, 3, 1, 12, 30, 0, 0});
  EXPECT_DOUBLE_EQ(friday, 45352.5208333333333);
  EXPECT_EQ(DayOfWeekFromMonday(friday), 4);
  EXPECT_EQ(DayOfYear(friday), 61);
  DateTimeParts back = DecodeDateTime(friday);
  EXPECT_EQ(back.hour, 12);
  EXPECT_EQ(back.minute, 30);
  DateTimeParts early = DecodeDateTime(-1.25);
  EXPECT_EQ(early.day, 29);
  EXPECT_EQ(early.hour, 6);
}

TEST(SuperObject, PathsReadAndCreateNestedMembers) {
  SuperObjectPtr root = SuperObject::Parse(R"({"a":{"b":[10,{"c":"x"}]}})");
  EXPECT_EQ(root->I("a.b[0]"), 10);
  EXPECT_EQ(root->S("a.b[1].c"), "x");
  EXPECT_EQ(root->O("a.missing.c"), nullptr);
  root->SetS("p.q.r", "deep");
  EXPECT_EQ(root->AsJson(), R"({"a":{"b":[10,{"c":"x"}]},"p":{"q":{"r":"deep"}}})");
  root->SetMember("p.q", SuperObject::NewInteger(1));  // an exact name, no path
  EXPECT_EQ(root->Member("p.q")->AsInteger(), 1);
}

TEST(SuperObject, ObjectsSharingNamesChangeOnlyTheirOwn) {
  const std::string json = R"({"a":1,"b":2})";
  SuperObjectPtr first = SuperObject::Parse(json), second = SuperObject::Parse(json);
  ASSERT_TRUE(second->ShareMemberNamesWith(*first));
  SuperObjectPtr clone = first->Clone();
  first->SetMember("c", SuperObject::NewInteger(3));
  clone->DeleteMember("a");
  EXPECT_EQ(first->AsJson(), R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(second->AsJson(), json);
  EXPECT_EQ(clone->AsJson(), R"({"b":2})");
  EXPECT_FALSE(second->ShareMemberNamesWith(*first));
  EXPECT_FALSE(SuperObject::Parse(R"({"b":1,"a":2})")->ShareMemberNamesWith(*second));
}

TEST(SuperObject, Compare) {
  auto compare = [](const char* a, const char* b) { return SuperObject::Parse(a)->Compare(*SuperObject::Parse(b)); };
  EXPECT_EQ(compare("1", "2.5"), -1);
  EXPECT_EQ(compare("true", "1"), 0);
  EXPECT_EQ(compare("\"b\"", "\"a\""), 1);
  EXPECT_EQ(compare("10", "\"9\""), -1);  // against a string: the texts
  EXPECT_EQ(compare("[1]", "[1]"), std::nullopt);
  EXPECT_EQ(compare("null", "1"), std::nullopt);
}

TEST(JsonBridge, DocumentToSuperObject) {
  JsonDoc doc = JsonDoc::Parse(R"({"a":1.5,"b":[1.5],"x.y":true,"n":null})");
  SuperObjectPtr target = SuperObject::NewObject();
  DocVariantToSuperObject(doc, target);
  EXPECT_EQ(target->O("a")->DataType(), SuperType::Double);
  EXPECT_EQ(target->O("b[0]")->DataType(), SuperType::String);
  EXPECT_EQ(target->S("b[0]"), "1.5");
  EXPECT_TRUE(target->Member("x")->B("y"));
  EXPECT_EQ(SuperObject::TypeOf(target->O("n")), SuperType::Null);

  SuperObjectPtr filtered = SuperObject::NewObject();
  DocVariantToSuperObject(JsonDoc::Parse(R"({"a":{"c":1},"b":2})"), filtered, {"a"});
  EXPECT_EQ(filtered->AsJson(), R"({"a":{}})");

  EXPECT_THROW(
      {
        try {
          DocVariantToSuperObject(JsonDoc(), SuperObject::NewObject());
        } catch (const EPelkException& e) {
          EXPECT_STREQ(e.what(), "Bad Superobject target type. stArray expected");
          throw;
        }
      },
      EPelkException);
}

TEST(JsonBridge, SuperObjectToDocument) {
  SuperObjectPtr source = SuperObject::Parse(R"({"s":"x","i":3,"d":0.5,"arr":["y",{"k":1,"z":2}]})");
  JsonDoc doc;
  SuperObjectToDocVariant(source, doc);
  EXPECT_EQ(doc.Find("s")->Kind(), VariantKind::Text);
  EXPECT_EQ(doc.Find("arr")->Doc().Value(0).Kind(), VariantKind::WideText);
  EXPECT_EQ(doc.ToJson(), source->AsJson());

  JsonDoc arrayDoc;
  SuperObjectToDocVariant(SuperObject::Parse(R"([{"k":1,"z":2}])"), arrayDoc, {"k"});
  EXPECT_EQ(arrayDoc.ToJson(), R"([{"k":1}])");
  try {
    SuperObjectToDocVariant(SuperObject::NewString("x"), doc);
    FAIL();
  } catch (const EPelkException& e) {
    EXPECT_STREQ(e.what(), "Unsupported source Superobject type. stObject or stArray expected");
  }
}

TEST(JsonBridge, VariantToStringArray) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(VariantToStringArray(Variant::Text("a,,b")), (Texts{"a", "b"}));
  EXPECT_EQ(VariantToStringArray(Variant::Text("a, b")), (Texts{"a", " b"}));
  EXPECT_EQ(VariantToStringArray(JsonDoc::ParseValue(R"(["",  "x", 2])")), (Texts{"x", "2"}));
  EXPECT_EQ(VariantToStringArray(Variant::Text("")), Texts{});
  EXPECT_THROW(VariantToStringArray(JsonDoc::ParseValue("{}")), EJsonDocError);
}

}  // namespace
}  // namespace rz
