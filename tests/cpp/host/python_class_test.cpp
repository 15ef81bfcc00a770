// The Python object wrapper: typed items and attributes, calls, kind tests and references.
#include <gtest/gtest.h>

#include "common/values/json_doc.h"
#include "host/python_class.h"
#include "py_test_support.h"

namespace rz::py {
namespace {

using testing::Eval;
using testing::FailureOf;
using testing::RefCountUnchanged;
using testing::Repr;

// A wrapped dict reads items by key. A missing key gives 0, false, "" or None, without raising.
// 2**32 + 5 reads as 5, which is 4294967301 modulo 2^32. True reads as 1. The integer and double
// getters give 0 for the other numeric kind. Bytes read as text, None as "", and a list as its
// repr.
TEST(PythonClass, DictItemsAndMissingKeys) {
  PyRef dict = Eval("{'a': 1, 'big': 2**32 + 5, 't': True, 'f': 2.5, 's': 'x', 'b': b'y', 'n': None, 'l': [1, 2]}");
  RefCountUnchanged check(dict.get());
  // False means the wrapper borrows the object; the check at scope end confirms the wrapper took
  // no lasting reference.
  PythonClass wrapper(dict.get(), false);
  EXPECT_EQ(wrapper.GetAttrAsInteger("a"), 1);
  EXPECT_EQ(wrapper.GetAttrAsInteger("missing"), 0);
  EXPECT_EQ(wrapper.GetAttrAsInteger("big"), 5);
  EXPECT_EQ(wrapper.GetAttrAsInteger("t"), 1);
  EXPECT_EQ(wrapper.GetAttrAsInteger("f"), 0);
  EXPECT_EQ(wrapper.GetAttrAsDouble("f"), 2.5);
  EXPECT_EQ(wrapper.GetAttrAsDouble("a"), 0.0);
  EXPECT_TRUE(wrapper.GetAttrAsBoolean("t"));
  EXPECT_FALSE(wrapper.GetAttrAsBoolean("missing"));
  EXPECT_TRUE(wrapper.GetAttr("missing")->IsNone());
  EXPECT_TRUE(wrapper.HasKey("a"));
  EXPECT_FALSE(wrapper.HasKey("missing"));
  EXPECT_EQ(wrapper.GetAttrAsString("s"), "x");
  EXPECT_EQ(wrapper.GetAttrAsString("b"), "y");
  EXPECT_EQ(wrapper.GetAttrAsString("n"), "");
  EXPECT_EQ(wrapper.GetAttrAsString("l"), "[1, 2]");
  EXPECT_TRUE(wrapper.GetAttrAsVariant("missing").IsNull());
  // A list read as a variant becomes a document; Count gives its two items.
  EXPECT_EQ(wrapper.GetAttrAsVariant("l").Doc().Count(), 2u);
  EXPECT_EQ(SuperObject::TypeOf(wrapper.GetAttrAsSuperObject("missing")), SuperType::Null);
  EXPECT_EQ(wrapper.Count(), 8);
  EXPECT_TRUE(wrapper.IsDict());
}

// On a plain object, an attribute lookup that finds nothing reads as absent in every getter and
// clears the AttributeError. Any other exception from the object's own code comes out as
// EPythonError.
TEST(PythonClass, AttributesAndTheEngineFailure) {
  PyRef point = Eval("Point()");
  RefCountUnchanged check(point.get());
  PythonClass wrapper(point.get(), false);
  // A missing attribute reads as absent, in every kind, and leaves no error behind.
  EXPECT_EQ(wrapper.GetAttrAsInteger("b"), 0);
  EXPECT_EQ(wrapper.GetAttrAsString("b"), "");
  EXPECT_TRUE(wrapper.GetAttrAsVariant("b").IsNull());
  EXPECT_TRUE(wrapper.GetAttr("b")->IsNone());
  EXPECT_FALSE(wrapper.GetAttrAsBoolean("b"));
  EXPECT_FALSE(PyErr_Occurred());
  // Any other failure of the object's own code still raises.
  PyRef faulty = Eval("type('Faulty', (), {'bad': property(lambda self: 1 / 0)})()");
  try {
    PythonClass(faulty.get(), false).GetAttrAsString("bad");
    ADD_FAILURE() << "no error";
  } catch (const EPythonError& error) {
    // PythonType reports the Python exception's type name, here the ZeroDivisionError raised by
    // the property getter.
    EXPECT_EQ(error.PythonType(), "ZeroDivisionError");
  }
  wrapper.SetAttrFromInteger("n", 3);
  wrapper.SetAttrFromString("s", "\xc3\xa9");
  wrapper.SetAttrFromBoolean("flag", true);
  wrapper.SetAttrFromDouble("d", 0.5);
  wrapper.SetAttrFromVariant("doc", JsonDoc::ParseValue(R"({"k":"v"})"));
  wrapper.SetAttrFromVariant("other", Variant::Int32(1));  // only documents are stored as such
  wrapper.SetAttrFromSuperObject("so", SuperObject::Parse("[1]"));
  wrapper.SetAttr("none", nullptr);
  // Reading the instance __dict__ shows the values in setting order. A document was stored as a
  // dict, a SuperObject array as a tuple, and a null pointer as None.
  EXPECT_EQ(Repr(PyObject_GenericGetDict(point.get(), nullptr)),
            "{'n': 3, 's': '\xc3\xa9', 'flag': True, 'd': 0.5, 'doc': {'k': 'v'}, 'other': None, 'so': (1,), "
            "'none': None}");
  EXPECT_TRUE(wrapper.HasAttr("n"));
  EXPECT_FALSE(wrapper.HasAttr("zz"));
  // Assigning __class__ an int is refused by Python; the message starts with the exception type
  // name, which rfind at offset 0 checks.
  EXPECT_EQ(FailureOf([&] { wrapper.SetAttrFromInteger("__class__", 1); }).rfind("TypeError: ", 0), 0u);
}

// AsText and AsString agree for each kind: a str gives its contents, but a str subclass gives its
// repr with quotes. None gives "", bytes give their contents, and anything else gives its repr.
TEST(PythonClass, TextsOfKinds) {
  struct Row {
    const char* expression;
    const char* text;
  } rows[] = {{"'x'", "x"}, {"Text('x')", "'x'"}, {"[1, 2]", "[1, 2]"}, {"None", ""}, {"b'z'", "z"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expression);
    PyRef object = Eval(row.expression);
    RefCountUnchanged check(object.get());
    PythonClass wrapper(object.get(), false);
    EXPECT_EQ(wrapper.AsText(), row.text);
    EXPECT_EQ(wrapper.AsString(), row.text);
  }
  PyRef list = Eval("['a', 1, None]");
  // Each item is converted by its own kind: the int 1 gives "1" and None gives "".
  EXPECT_EQ(PythonClass(list.get(), false).AsStringArray(), (std::vector<std::string>{"a", "1", ""}));
  EXPECT_EQ(FailureOf([] { PythonClass(Py_None, false).AsStringArray(); }),
            "the python object is neither a list or a tuple");
  // The constructor refuses a null pointer outright.
  EXPECT_EQ(FailureOf([] { PythonClass(nullptr, false); }), "Invalid PPyObject: not assigned");
}

TEST(PythonClass, ItemsKindsAndCalls) {
  PyRef list = Eval("[10, 20]");
  RefCountUnchanged check(list.get());
  PythonClass wrapper(list.get(), false);
  EXPECT_EQ(wrapper.GetItem(1)->AsInteger(), 20);
  // An index past the end gives a None wrapper, and the IndexError is cleared, as the next line
  // checks.
  EXPECT_TRUE(wrapper.GetItem(5)->IsNone());  // and no IndexError left set
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_TRUE(wrapper.IsList());
  EXPECT_FALSE(wrapper.IsTuple());
  PyRef type = Eval("list");
  PyRef notAType = Eval("3");
  EXPECT_TRUE(wrapper.IsInstance(PythonClass(type.get(), false)));
  // An int in place of a type gives false, with no TypeError left pending.
  EXPECT_FALSE(wrapper.IsInstance(PythonClass(notAType.get(), false)));
  EXPECT_FALSE(PyErr_Occurred());
  // pop returns the last item, 20, leaving [10] for the append that follows.
  EXPECT_EQ(wrapper.CallMethodNoArgs("pop")->AsInteger(), 20);
  TaggedArg appended[] = {30};
  wrapper.CallMethodArgs("append", appended);
  EXPECT_EQ(wrapper.Repr(), "[10, 30]");
  TaggedArg reverse[] = {"reverse", true};
  // The empty list means no positional arguments; the tagged pairs become keyword arguments, here
  // reverse=True.
  wrapper.CallMethod("sort", {}, reverse);
  EXPECT_EQ(wrapper.Repr(), "[30, 10]");
  EXPECT_EQ(FailureOf([&] { wrapper.CallMethodNoArgs("missing"); }),
            "AttributeError: 'list' object has no attribute 'missing'");
  // Failures of the object's own code come out as "Type: message".
  EXPECT_EQ(FailureOf([&] { PythonClass(notAType.get(), false).Count(); }), "TypeError: object of type 'int' has no len()");
}

TEST(PythonClass, StrMethodsSuperObjectsAndEnumerator) {
  PyRef text = Eval("'abc'");
  RefCountUnchanged check(text.get());
  PythonClassPtr wrapper = PythonClass::Create(text.get(), false);
  EXPECT_EQ(wrapper->CallMethodAsPythonClass("upper")->AsText(), "ABC");
  // The vector gives the positional arguments, so split('b') returns a list, which comes back as a
  // document.
  EXPECT_EQ(wrapper->CallMethodAsVariant("split", std::vector<TaggedArg>{"b"}).Doc().ToJson(), R"(["a","c"])");
  // The array's items become positional arguments, giving 'abc'.replace('b', 'x') = 'axc'.
  EXPECT_EQ(wrapper->CallWithSuperObject("replace", SuperObject::Parse(R"(["b","x"])"), nullptr)->AsText(), "axc");
  auto enumerator = wrapper->GetEnumerator();
  // Iterating a str yields one-character strings, starting with 'a'.
  EXPECT_EQ(enumerator->Next()->AsText(), "a");
  PyRef number = Eval("7");
  EXPECT_EQ(FailureOf([&] { PythonClass::Create(number.get(), false)->GetEnumerator(); }),
            "Object <class 'int'> is not iterable");

  PyRef dict = Eval("{}");
  PythonClass target(dict.get(), false);
  SuperObjectPtr members = SuperObject::NewObject();
  members->SetMember("a.b", SuperObject::NewInteger(1));
  members->SetS("c", "d");
  // Object members become dict items, and "a.b" stays one key rather than being split.
  target.UpdateFromSuperObject(members);
  // A null value is ignored, so the dict keeps the two items set above.
  target.UpdateFromSuperObject(nullptr);
  EXPECT_EQ(Repr(dict.get()), "{'a.b': 1, 'c': 'd'}");
  EXPECT_EQ(FailureOf([&] { target.UpdateFromSuperObject(SuperObject::NewArray()); }),
            "Invalid SuperObject datatype for TPythonClass.UpdateFromSuperObject");
}

// A wrapper made with false borrows and adds no count. A wrapper returned by GetAttr owns one
// extra reference, which it gives back when its pointer goes. SetPyObject on the None wrapper
// takes a reference, which reset releases.
TEST(PythonClass, OwnershipOfReferences) {
  PyRef object = Eval("object()");
  Py_ssize_t before = Py_REFCNT(object.get());
  {
    PythonClass borrowed(object.get(), false);
    EXPECT_EQ(Py_REFCNT(object.get()), before);
  }
  EXPECT_EQ(Py_REFCNT(object.get()), before);
  PyRef dict = Eval("{'k': object()}");
  PyObject* item = PyDict_GetItemString(dict.get(), "k");
  Py_ssize_t itemBefore = Py_REFCNT(item);
  {
    PythonClassPtr owned = PythonClass(dict.get(), false).GetAttr("k");
    EXPECT_EQ(Py_REFCNT(item), itemBefore + 1);
  }
  EXPECT_EQ(Py_REFCNT(item), itemBefore);
  PythonClassPtr none = PythonClassNone();
  none->SetPyObject(object.get());
  EXPECT_EQ(Py_REFCNT(object.get()), before + 1);
  none.reset();
  EXPECT_EQ(Py_REFCNT(object.get()), before);
}

}  // namespace
}  // namespace rz::py
