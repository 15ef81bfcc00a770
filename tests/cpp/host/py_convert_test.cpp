// Conversions between Python objects and variants, documents, superobject values and tagged
// argument lists, each row checked for reference counts and left-over Python errors.
#include <gtest/gtest.h>

#include "common/values/json_reader.h"
#include "common/values/json_writer.h"
#include "host/py_convert.h"
#include "host/json_to_py.h"
#include "host/py_datetime.h"
#include "host/py_to_json.h"
#include "py_test_support.h"

namespace rz::py {
namespace {

using testing::Eval;
using testing::FailureOf;
using testing::RefCountUnchanged;
using testing::Repr;

// Each row evaluates its expression, converts the object, and checks both the resulting type and
// its JSON text. The rows pin how edge cases are decided. True stays a Boolean rather than an
// integer. An IntEnum member such as Color.RED becomes the String "1". A dotted key 'a.b' is split
// into the nested object {"a":{"b":1}}. A non-string key 1 becomes "1". Point's as_dict result is
// used as the object. Odd's list result gives an empty object. Broken's raising as_dict falls back
// to its str text.
TEST(PyObjectToSuperObject, ConvertsInItsOrderOfTests) {
  // One conversion case: the Python expression fed to Eval, the SuperType expected, and the
  // compact JSON the converted value must print as.
  struct Row {
    const char* expression;
    SuperType type;
    const char* json;
  } rows[] = {
      {"2**70", SuperType::BigInteger, "1180591620717411303424"},  // beyond 64 bits: its digits
      {"-2**64 - 1", SuperType::BigInteger, "-18446744073709551617"},
      {"True", SuperType::Boolean, "true"},
      {"b'abc'", SuperType::String, R"j("abc")j"},
      {"(1, 2)", SuperType::Array, "[1,2]"},
      {"[1, 2.5]", SuperType::Array, "[1,2.5]"},
      {"{'a.b': 1, 'c': None}", SuperType::Object, R"j({"a":{"b":1},"c":null})j"},
      {"{1: 'x'}", SuperType::Object, R"j({"1":"x"})j"},
      {"Color.RED", SuperType::String, R"j("1")j"},  // an int subclass is not an int here
      {"Text('q')", SuperType::String, R"j("q")j"},
      {"Point()", SuperType::Object, R"j({"x":1})j"},
      {"Odd()", SuperType::Object, "{}"},
      {"Broken()", SuperType::String, R"j("Broken()")j"},
      {"None", SuperType::Null, "null"},
      {"[[1], {'k': [None]}]", SuperType::Array, R"j([[1],{"k":[null]}])j"},
  };
  for (const Row& row : rows) {
    // Tags every failure in the loop with the expression, so a failing row can be told apart from
    // the others.
    SCOPED_TRACE(row.expression);
    PyRef object = Eval(row.expression);
    // Declared after object, so its destructor runs first and reads the count while the object is
    // still alive. The check catches a leaked or over-released reference and any Python error the
    // conversion leaves pending.
    RefCountUnchanged check(object.get());
    SuperObjectPtr value = PyObjectToSuperObject(object.get());
    EXPECT_EQ(SuperObject::TypeOf(value), row.type);
    // Compact JSON with no spaces, so the expected texts must be written the same way.
    EXPECT_EQ(SuperObject::JsonOf(value), row.json);
  }
}

// The same kind of table, for the variant conversion. Here Color.RED stays Int64, a dict whose
// keys 1 and '1' both become "1" keeps the later value "b", and an empty key makes the whole dict
// fall back to its repr text. A lone -2**63 still fits Int64, while 2**63 inside a list is kept as
// its digits. timedelta(days=1, hours=12) is 1.5 days, and it prints as 1899-12-31T12:00, so day
// zero is 1899-12-30. 250000 microseconds show as .250.
TEST(PyObjectToVariant, ConvertsInItsOrderOfTests) {
  // A case for the variant path: the expression, the VariantKind expected, and the JSON text that
  // both writers must produce.
  struct Row {
    const char* expression;
    VariantKind kind;
    const char* json;
  } rows[] = {
      {"(1, 'x')", VariantKind::Document, R"j([1,"x"])j"},
      {"{1: 'a', '1': 'b'}", VariantKind::Document, R"j({"1":"b"})j"},
      {"{'': 1}", VariantKind::Text, R"j("{'': 1}")j"},
      {"Broken()", VariantKind::Text, R"j("Broken()")j"},
      {"Point()", VariantKind::Document, R"j({"x":1})j"},
      {"Odd()", VariantKind::Document, "{}"},
      {"b'a\\x00b'", VariantKind::Text, R"j("a\u0000b")j"},  // every byte kept
      {"'\\u00e9'", VariantKind::WideText, "\"\xc3\xa9\""},
      {"2**70", VariantKind::BigInteger, "1180591620717411303424"},
      {"[2**63, -2**63 - 1]", VariantKind::Document, "[9223372036854775808,-9223372036854775809]"},
      {"-2**63", VariantKind::Int64, "-9223372036854775808"},
      {"Color.RED", VariantKind::Int64, "1"},
      {"1.5", VariantKind::Double, "1.5"},
      {"None", VariantKind::Null, "null"},
      {"{1, 2}", VariantKind::Text, R"j("{1, 2}")j"},  // no conversion: the object's text
      {"range(3)", VariantKind::Array, "[0,1,2]"},
      {"datetime.datetime(2024, 3, 1, 12, 30, 0, 250000)", VariantKind::DateTime, R"j("2024-03-01T12:30:00.250")j"},
      {"datetime.date(2024, 3, 1)", VariantKind::DateTime, R"j("2024-03-01T00:00:00")j"},
      // a struct_time is a tuple first
      {"time.struct_time((2024, 3, 1, 12, 30, 0, 4, 61, -1))", VariantKind::Document, "[2024,3,1,12,30,0,4,61,-1]"},
      {"datetime.timedelta(days=1, hours=12)", VariantKind::DateTime, R"j("1899-12-31T12:00:00")j"},
      {"[[1, [2]], {'k': (3,)}]", VariantKind::Document, R"j([[1,[2]],{"k":[3]}])j"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expression);
    PyRef object = Eval(row.expression);
    RefCountUnchanged check(object.get());
    Variant value = PyObjectToVariant(object.get());
    EXPECT_EQ(value.Kind(), row.kind);
    // VariantToJson serialises the converted variant; comparing it with the row checks the kind's
    // payload, not just the kind.
    EXPECT_EQ(VariantToJson(value), row.json);
    // The direct writer behind pelkjsondumps gives the same text.
    std::string direct;
    // AppendPyObjectJson writes straight from the Python object with no variant in between. It
    // appends, so the string starts empty for each row.
    AppendPyObjectJson(direct, object.get());
    // Both paths must give the same text for every row, including the fallback texts and the big
    // integers.
    EXPECT_EQ(direct, row.json);
  }
}

TEST(JsonTextToPyObject, GivesWhatTheDocumentConversionGives) {
  for (const char* text : {R"j({"a":[1,"x",null,true,2.5],"b":{"c":{}}})j", R"j([-0,1e2,"\u00e9"])j",
                           R"j({"k":1,"k":2,"j":3})j", R"j("x")j", "[]", "null",
                           "[9223372036854775808,-9223372036854775809,18446744073709551616]"}) {
    SCOPED_TRACE(text);
    PyRef direct = JsonTextToPyObject(text);
    PyRef throughDocument = VariantToPyObject(JsonDoc::ParseValue(text), true);
    EXPECT_EQ(Repr(direct.get()), Repr(throughDocument.get()));
  }
  // A truncated array is a parse failure raised as EJsonParseError, not a partial list.
  EXPECT_THROW(JsonTextToPyObject("[1,"), EJsonParseError);
}

// Builds an array with one item more than 24 bits can count and checks that none is lost.
TEST(JsonTextToPyObject, ArraysBeyondTheParsersItemCountKeepEveryItem) {
  // The parser counts items in 24 bits; a list sized from that count was written past its end.
  constexpr size_t kItems = (size_t{1} << 24) + 1;
  // Each item takes two characters: a digit and then a comma. With the opening '[' overwriting the
  // first comma and the closing ']' overwriting the last, the total is 2 * kItems + 1. For two
  // items that is 5 characters, "[0,7]".
  std::string json(2 * kItems + 1, ',');
  json.front() = '[';
  // Digits go at the odd offsets 1, 3, 5, and so on. Only the last item is '7', so reading it back
  // proves the final item landed in the right slot.
  for (size_t i = 0; i < kItems; ++i) json[1 + 2 * i] = i + 1 == kItems ? '7' : '0';
  json.back() = ']';
  PyRef list = JsonTextToPyObject(json);
  ASSERT_EQ(PyList_GET_SIZE(list.get()), static_cast<Py_ssize_t>(kItems));
  // PyList_GET_ITEM borrows, so no reference is released here.
  EXPECT_EQ(PyLong_AsLong(PyList_GET_ITEM(list.get(), kItems - 1)), 7);
}

// Holds one parsed document open while other parses run, then checks that the first document's
// root still prints as its source text.
TEST(JsonTextToPyObject, AParseMadeWhileAnotherIsReadLeavesItIntact) {
  // What a finaliser that loads JSON does when it runs in the middle of a conversion.
  const std::string outerText = R"j({"outer":["a",[1,2,{"b":null}]],"tail":2.5})j";
  ParsedJson outer(outerText);
  PyRef inner = JsonTextToPyObject(R"j({"inner":[3,4,5,"xyz"],"more":{"c":true}})j");
  EXPECT_EQ(Repr(inner.get()), "{'inner': [3, 4, 5, 'xyz'], 'more': {'c': True}}");
  // The outer text is compact, so to_string of an intact root reproduces it exactly.
  EXPECT_EQ(simdjson::to_string(outer.Root()), outerText);
  // A SuperObject parse uses a different parser; the outer root must survive that too.
  EXPECT_EQ(SuperObject::Parse("[true]")->AsJson(), "[true]");  // a parse of another kind, on top
  EXPECT_EQ(simdjson::to_string(outer.Root()), outerText);
}

// A list that contains itself must fail in all three converters, rather than print text for data
// that was never converted.
TEST(PyObjectToVariant, SelfContainingListRaisesRecursionError) {
  // Its text would stand for data that was never converted: the failure reaches the caller.
  PyRef list = Eval("[1]");
  // The list now holds a reference to itself, so the cycle has to be cut by hand before the test
  // ends.
  ASSERT_EQ(PyList_Append(list.get(), list.get()), 0);
  {
    // Scoped so the count is compared while the cycle still exists, before the slice below drops
    // the self-reference.
    RefCountUnchanged check(list.get());
    std::string json;
    // Each converter must throw ETooDeep and also leave a RecursionError pending. Clearing that
    // error is needed, or the RefCountUnchanged destructor would report a left-over error.
    auto raisesRecursionError = [](auto&& convert) {
      EXPECT_THROW(convert(), ETooDeep);
      EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RecursionError));
      PyErr_Clear();
    };
    raisesRecursionError([&] { PyObjectToVariant(list.get()); });
    raisesRecursionError([&] { PyObjectToSuperObject(list.get()); });
    raisesRecursionError([&] { AppendPyObjectJson(json, list.get()); });
  }
  // Deleting every item removes the self-reference, so the list is freed when its PyRef goes
  // instead of waiting for the cycle collector.
  PyList_SetSlice(list.get(), 0, PyList_GET_SIZE(list.get()), nullptr);  // break the cycle
}

// The reverse direction: JSON arrays become tuples, and the member "a.b" stays one flat key rather
// than being split. Currency 15000 reads as 1.5 (a scale of 10000), a method member reads as None,
// and a null pointer gives None.
TEST(SuperObjectToPyObject, ArraysBecomeTuplesAndMembersKeepTheirNames) {
  SuperObjectPtr value = SuperObject::Parse(R"j({"list":[1,"x",null,true],"n":{"k":2.5}})j");
  value->SetMember("a.b", SuperObject::NewCurrencyScaled(15000));
  value->SetMember("m", SuperObject::NewMethod());
  PyRef object = SuperObjectToPyObject(value);
  EXPECT_EQ(Repr(object.get()), "{'list': (1, 'x', None, True), 'n': {'k': 2.5}, 'a.b': 1.5, 'm': None}");
  EXPECT_EQ(Repr(SuperObjectToPyObject(nullptr).get()), "None");
  // A count of 1 shows the result is owned only by the PyRef; the conversion keeps no extra
  // reference.
  EXPECT_EQ(Py_REFCNT(object.get()), 1);
}

// With strings-as-str off, 8-bit text at the top level becomes bytes, while the same kind of text
// inside a nested array becomes str. Wide text is always str. A null pointer or a default JsonDoc
// gives None.
TEST(DocVariantToPyObject, EightBitTextIsBytesOnlyAtTheTopWithoutStringsAsStr) {
  JsonDoc doc = JsonDoc::NewArray();
  doc.Add(Variant::Text("a"));
  JsonDoc nested = JsonDoc::NewArray();
  nested.Add(Variant::Text("b"));
  doc.Add(Variant::Document(nested));
  doc.Add(Variant::WideText("c"));
  EXPECT_EQ(Repr(DocVariantToPyObject(&doc, false).get()), "[b'a', ['b'], 'c']");
  EXPECT_EQ(Repr(DocVariantToPyObject(&doc, true).get()), "['a', ['b'], 'c']");
  EXPECT_EQ(Repr(DocVariantToPyObject(nullptr, true).get()), "None");
  JsonDoc undefined;
  EXPECT_EQ(Repr(DocVariantToPyObject(&undefined, true).get()), "None");
  JsonDoc object = JsonDoc::NewObject();
  // The explicit length keeps the embedded NUL, so the key is three characters, as the repr
  // 'a\x00b' shows.
  object.AddMember(std::string("a\0b", 3), Variant::Int32(1));
  object.AddMember("a", Variant::Int32(1));
  object.AddMember("a", Variant::Int32(2));  // a later member of the same name replaces the value
  EXPECT_EQ(Repr(DocVariantToPyObject(&object, true).get()), "{'a\\x00b': 1, 'a': 2}");
}

// The conversion of each engine kind with strings-as-str off. A date becomes a 9-tuple laid out
// like time.struct_time. For 1 March 2024 that is weekday 4 (Friday, counting Monday as 0) and day
// of year 61 (31 + 29 + 1 in the leap year), with -1 for an unknown DST flag. UInt64 gives None,
// currency 15000 gives 1.5, and text inside an array gives bytes.
TEST(VariantToPyObject, EngineKinds) {
  DateTimeValue friday = EncodeDateTime({2024, 3, 1, 12, 30, 0, 0});
  struct Row {
    Variant value;
    const char* repr;
  } rows[] = {
      {Variant::DateTime(friday), "(2024, 3, 1, 12, 30, 0, 4, 61, -1)"},
      {Variant::Text("x"), "'x'"},
      {Variant::Integer(VariantKind::UInt8, 200), "200"},
      {Variant::UInt64(5), "None"},
      {Variant::CurrencyScaled(15000), "1.5"},
      {Variant::Single(0.5f), "0.5"},
      {Variant::Boolean(false), "False"},
      {Variant(), "None"},
      {Variant::Array({Variant::Int32(1), Variant::Text("b")}), "[1, b'b']"},
      {JsonDoc::ParseValue(R"j({"k":["v"]})j"), "{'k': ['v']}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.repr);
    // The false flag is what makes 8-bit text come out as bytes.
    PyRef object = VariantToPyObject(row.value, false);
    EXPECT_EQ(Repr(object.get()), row.repr);
  }
}

// ArgsToPyTuple converts each tagged value in order. Narrow C strings and std::string give str,
// currency 25000 gives 2.5, a PyObject* is passed through, a null PyObject* gives None, and
// Variant::Text gives bytes.
TEST(TaggedArguments, TuplesAndDicts) {
  PyRef list = Eval("[7]");
  {
    // The list is handed in as a borrowed pointer; the tuple's own reference must be gone once the
    // tuple is freed at the end of this scope.
    RefCountUnchanged check(list.get());
    TaggedArg arguments[] = {1, true, 2.5, "p", std::string("t"), TaggedArg::CurrencyScaled(25000), list.get(),
                             static_cast<PyObject*>(nullptr), Variant::Text("bytes")};
    PyRef tuple = ArgsToPyTuple(arguments);
    EXPECT_EQ(Repr(tuple.get()), "(1, True, 2.5, 'p', 't', 2.5, [7], None, b'bytes')");
  }
  // ArgsToPyDict reads alternate keys and values. A char key gives 'b', and an Int32 key is turned
  // into the text '3'.
  TaggedArg pairs[] = {"a", 1, TaggedArg::Char('b'), JsonDoc::ParseValue("[1]"), Variant::Int32(3), false};
  EXPECT_EQ(Repr(ArgsToPyDict(pairs).get()), "{'a': 1, 'b': [1], '3': False}");
  TaggedArg odd[] = {"a", 1, "b"};
  // FailureOf returns the thrown message. An odd count of arguments is refused before any pair is
  // read.
  EXPECT_EQ(FailureOf([&] { ArgsToPyDict(odd); }), "You must provide an even number of arguments");
  TaggedArg badKey[] = {static_cast<unsigned long long>(1), 1};
  // Unsigned 64-bit and wide-char keys are refused with the same message.
  EXPECT_EQ(FailureOf([&] { ArgsToPyDict(badKey); }), "Argument type not allowed");
  TaggedArg wideKey[] = {TaggedArg::PWideChar("k"), 1};
  EXPECT_EQ(FailureOf([&] { ArgsToPyDict(wideKey); }), "Argument type not allowed");
  // None of the refusals leaves a Python error pending.
  EXPECT_FALSE(PyErr_Occurred());
}

// JoinWithCommas takes how many items to join. -1 means all of them, 0 gives "", and a count above
// the 3 items given fails with "Range check error".
TEST(SmallHelpers, JoinReprAndDates) {
  std::vector<std::string> texts = {"a", "b", "c"};
  EXPECT_EQ(JoinWithCommas(texts, -1), "a, b, c");
  EXPECT_EQ(JoinWithCommas(texts, 2), "a, b");
  EXPECT_EQ(JoinWithCommas(texts, 0), "");
  EXPECT_EQ(FailureOf([&] { JoinWithCommas(texts, 4); }), "Range check error");
  EXPECT_EQ(PyObjectRepr(Eval("Text('x')").get()), "'x'");
  // A null object gives an empty repr, and a missing date gives 0.0, rather than either failing.
  EXPECT_EQ(PyObjectRepr(nullptr), "");
  EXPECT_EQ(DateTimeOrZeroFromPy(Py_None), 0.0);
  EXPECT_EQ(DateTimeOrZeroFromPy(nullptr), 0.0);
  PyRef strings = StringsToPyList({"x", "\xc3\xa9"});
  EXPECT_EQ(Repr(strings.get()), "['x', '\xc3\xa9']");
}

// A plain payload for the wrapped type below; value lets the test tell the stored object apart.
struct Native {
  int value = 0;
};

// A type built by TypeBuilder::ForNative holds a shared_ptr to its native object.
// TryGetWrappedObject hands that pointer out only for instances of the given type.
TEST(TryGetWrappedObject, FindsTheNativeObjectOfOurInstancesOnly) {
  PyRef type = TypeBuilder::ForNative<Native>("tests.Native", "").Build();
  PyRef instance = PyRef::Steal(PyObject_CallNoArgs(type.get()));
  ASSERT_TRUE(instance);
  // Stores the payload directly in the instance's native slot.
  NativeInstance<Native>::From(instance.get())->native = std::make_shared<Native>(Native{42});
  std::shared_ptr<Native> native;
  EXPECT_TRUE(TryGetWrappedObject(instance.get(), type.get(), native));
  ASSERT_TRUE(native);
  EXPECT_EQ(native->value, 42);
  PyRef other = Eval("1");
  EXPECT_FALSE(TryGetWrappedObject(other.get(), type.get(), native));
  // A failed lookup also resets the output pointer, so a stale value from an earlier success is
  // not kept.
  EXPECT_FALSE(native);
  EXPECT_FALSE(TryGetWrappedObject(instance.get(), other.get(), native));  // not a type: no error left
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace rz::py
