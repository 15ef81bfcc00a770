// Argument and result converters, and the identifier spellings.
#include <gtest/gtest.h>

#include "host/py_converter.h"
#include "py_test_support.h"

namespace rz::py {
namespace {

using testing::Eval;
using testing::FailureOf;
using testing::RefCountUnchanged;
using testing::Repr;
using Texts = std::vector<std::string>;

// Lists and tuples of str are read item by item, None as a whole gives an empty list, and a None
// item gives "". A set or a plain str is refused as the list itself. Bytes, int, and str holding a
// NUL are refused as items. On a refusal, texts keeps its empty value because the assignment never
// runs.
TEST(StringArguments, AcceptStrAndNoneOnly) {
  struct Row {
    const char* expression;
    Texts texts;
    const char* failure;
  } rows[] = {
      {"None", {}, ""},
      {"()", {}, ""},
      {"[None, 'a', '\\u00e9']", {"", "a", "\xc3\xa9"}, ""},
      {"('x',)", {"x"}, ""},
      {"{'a'}", {}, "Invalid value for list argument"},
      {"'abc'", {}, "Invalid value for list argument"},
      {"[1]", {}, "Invalid value for str argument"},
      {"[b'x']", {}, "Invalid value for str argument"},
      {"['a\\x00b']", {}, "Invalid value for str argument"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expression);
    PyRef object = Eval(row.expression);
    RefCountUnchanged check(object.get());
    Texts texts;
    EXPECT_EQ(FailureOf([&] { texts = StringArrayFromPy(object.get()); }), row.failure);
    EXPECT_EQ(texts, row.texts);
  }
  // StringFromPy treats None as "" but a null pointer as an invalid argument, while the array
  // reader treats a null pointer as empty.
  EXPECT_EQ(StringFromPy(Py_None), "");
  EXPECT_TRUE(StringArrayFromPy(nullptr).empty());
  EXPECT_THROW(StringFromPy(nullptr), EInvalidArgument);
}

// Int64ArrayFromPy accepts only a list or None, and each item must fit a signed 32-bit range.
// 2**31 - 1 = 2147483647 passes, while 2**31 and 2**80 fail with a range error. True counts as 1,
// and a tuple is refused with the message shown.
TEST(IntegerArguments, RangesAndKinds) {
  struct Row {
    const char* expression;
    std::vector<int64_t> values;
    const char* failure;
  } rows[] = {
      {"None", {}, ""},
      {"[1, -2, 2**31 - 1, True]", {1, -2, 2147483647, 1}, ""},
      {"(1, 2)", {}, "Invalid value for LdapClientEntry argument"},
      {"[2**31]", {}, "Range check error"},
      {"[2**80]", {}, "Range check error"},
      {"['1']", {}, "Invalid value for int argument"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expression);
    PyRef object = Eval(row.expression);
    RefCountUnchanged check(object.get());
    std::vector<int64_t> values;
    EXPECT_EQ(FailureOf([&] { values = Int64ArrayFromPy(object.get()); }), row.failure);
    EXPECT_EQ(values, row.values);
  }
  PyRef text = Eval("'1'");
  {
    // Here RefCountUnchanged serves mainly to fail the test if the int conversion leaves its
    // TypeError pending.
    RefCountUnchanged check(text.get());  // no TypeError left behind
    EXPECT_THROW(IntegerFromPy(text.get()), EInvalidArgument);
  }
  // With the second flag true, an empty vector gives None instead of [].
  EXPECT_EQ(Repr(Int64ArrayToPy({}, false).get()), "[]");
  EXPECT_EQ(Repr(Int64ArrayToPy({}, true).get()), "None");
  EXPECT_EQ(Repr(Int64ArrayToPy({-5, 2147483647}).get()), "[-5, 2147483647]");
  // 1 << 31 is 2147483648, one past the signed 32-bit maximum, so writing back is range-checked
  // too.
  EXPECT_EQ(FailureOf([] { Int64ArrayToPy({int64_t{1} << 31}); }), "Range check error");
}

// A __bool__ that raises (here a division by zero) reads as false, and its error must be cleared,
// as the check verifies. A null pointer is also false.
TEST(BooleanArguments, TruthTestThatRaisesIsFalse) {
  PyRef broken = Eval("type('NoBool', (), {'__bool__': lambda self: 1 / 0})()");
  RefCountUnchanged check(broken.get());
  EXPECT_FALSE(BooleanFromPy(broken.get()));
  EXPECT_TRUE(BooleanFromPy(Eval("[0]").get()));
  EXPECT_FALSE(BooleanFromPy(nullptr));
}

TEST(DateTimes, FromAndToPython) {
  PyRef precise = Eval("datetime.datetime(2024, 3, 1, 12, 30, 45, 999999)");
  {
    RefCountUnchanged check(precise.get());
    // 999999 microseconds do not round up: the seconds stay 45 and the milliseconds 0, so
    // sub-second parts are dropped.
    DateTimeParts parts = DecodeDateTime(DateTimeFromPy(precise.get()));
    EXPECT_EQ(parts.second, 45);
    EXPECT_EQ(parts.millisecond, 0);
  }
  for (const char* other : {"datetime.date(2024, 3, 1)", "None", "'2024-03-01'"}) {
    SCOPED_TRACE(other);
    PyRef object = Eval(other);
    RefCountUnchanged check(object.get());
    // Only datetime.datetime is accepted; a date, None or a str fails with the same message.
    EXPECT_EQ(FailureOf([&] { DateTimeFromPy(object.get()); }), "Value is not a datetime");
  }
  DateTimeValue friday = EncodeDateTime({2024, 3, 1, 12, 30, 0, 0});
  EXPECT_EQ(Repr(DateTimeToPy(friday).get()), "(2024, 3, 1, 12, 30, 0, 4, 61, -1)");
  EXPECT_EQ(VariantFromPy(precise.get()).Kind(), VariantKind::DateTime);
  // The engine reads a 9-tuple of ints in their ranges as a date, and other tuples as arrays.
  EXPECT_EQ(VariantFromPy(Eval("(2024, 3, 1, 12, 30, 0, 4, 61, -1)").get()).AsDateTime(), friday);
  // Month 13 is out of range, so the tuple is not read as a date and stays an array.
  EXPECT_EQ(VariantFromPy(Eval("(2024, 13, 1, 12, 30, 0, 4, 61, -1)").get()).Kind(), VariantKind::Array);
  EXPECT_EQ(VariantFromPy(Eval("'x'").get()).Kind(), VariantKind::WideText);
}

// StringArrayToPy with the flag true maps an empty list to None. KeyValueArgsToPy turns True into
// 1 and a document into None, and passes a PyObject* through. DocVariantToPy with the flag false
// gives bytes values. StringInArray compares case-sensitively.
TEST(Results, ListsDictsAndTexts) {
  EXPECT_EQ(Repr(StringArrayToPy({}, true).get()), "None");
  EXPECT_EQ(Repr(RawUtf8ArrayToPy({"a", ""}).get()), "['a', '']");
  EXPECT_EQ(Repr(StringToPy("").get()), "''");
  EXPECT_EQ(Repr(BooleanToPy(true).get()), "True");
  EXPECT_EQ(Repr(IntegerToPy(-7).get()), "-7");
  PyRef list = Eval("[1]");
  {
    RefCountUnchanged check(list.get());
    TaggedArg pairs[] = {"use_tls", true, "doc", JsonDoc::ParseValue("[1]"), "obj", list.get()};
    // The PyObject* is borrowed: the dict's reference goes with the dict, which the check
    // confirms.
    EXPECT_EQ(Repr(KeyValueArgsToPy(pairs).get()), "{'use_tls': 1, 'doc': None, 'obj': [1]}");
  }
  TaggedArg wrapper[] = {"w", std::shared_ptr<PythonClass>()};
  EXPECT_EQ(FailureOf([&] { KeyValueArgsToPy(wrapper); }), "Argument type not allowed");
  JsonDoc doc = JsonDoc::Parse(R"({"a":"x"})");
  EXPECT_EQ(Repr(DocVariantToPy(&doc, false).get()), "{'a': b'x'}");
  EXPECT_EQ(Repr(VariantToPy(Variant::Text("x")).get()), "'x'");
  EXPECT_TRUE(StringInArray("b", {"a", "b"}));
  EXPECT_FALSE(StringInArray("B", {"a", "b"}));
  EXPECT_FALSE(StringInArray("", {}));
}

// Each row pins ToSnakeCase's output. Breaks come at a lower-to-upper change and where an acronym
// meets a word (XMLParser to xml_parser), as well as between letters and digits. A hyphen or
// repeated underscores give one underscore. The rows also fix how other separators and non-ASCII
// bytes come out.
TEST(IdentifierCase, SnakeAndCamel) {
  std::pair<const char*, const char*> snake[] = {
      {"fooBar", "foo_bar"},        {"FooBar", "foo_bar"},   {"XMLParser", "xml_parser"},
      {"getXMLResponse", "get_xml_response"}, {"abc123def", "abc_123_def"}, {"a1b", "a_1_b"},
      {"foo-bar", "foo_bar"},      {"foo__bar", "foo_bar"}, {"-foo", "_foo"},
      {"Foo_Bar", "foo_bar"},      {"ABC", "abc"},          {"x.y.Z", "x_yz"},
      {"sAMAccountName", "s_am_account_name"}, {"CamelCaseName", "camel_case_name"}, {"", ""},
      {"caf\xc3\xa9Name", "caf_name"}, {"x-y-z", "x_yz"}, {"a-b c_d", "a_bcd"},
  };
  for (auto [input, expected] : snake) EXPECT_EQ(ToSnakeCase(input), expected) << input;
  struct Camel {
    const char* input;
    const char* upper;
    const char* lower;
  } camel[] = {
      {"user_name", "UserName", "userName"},
      {"use_tls", "UseTls", "useTls"},
      {"my-xml2parser", "MyXml2Parser", "myXml2Parser"},
      {"XMLParser", "Xmlparser", "xmlparser"},
      {"x", "X", "x"},
      {"target_host", "TargetHost", "targetHost"},
  };
  // ToCamelCase splits on underscores and hyphens and lowers the rest of each part, so XMLParser
  // gives Xmlparser. A letter after a digit is upper-cased, as in Xml2Parser. The flag chooses
  // whether the first letter is upper-case.
  for (const Camel& row : camel) {
    EXPECT_EQ(ToCamelCase(row.input, true), row.upper) << row.input;
    EXPECT_EQ(ToCamelCase(row.input, false), row.lower) << row.input;
  }
}

}  // namespace
}  // namespace rz::py
