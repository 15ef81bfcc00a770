// Texts of typed values for logs.
#include <gtest/gtest.h>

#include <string>

#include "common/text/string_array.h"
#include "common/values/json_doc.h"
#include "common/values/super_object.h"
#include "host/py_ref.h"
#include "host/python_class.h"
#include "module/typed_value_text.h"

namespace rz::module {
namespace {

// Starts from a non-empty text, so each expected result also shows that TypedValueToText replaces
// the buffer's contents instead of appending.
std::string TextOf(const void* value, const char* typeName) {
  std::string text = "left over";
  TypedValueToText(value, typeName, text);
  return text;
}

// Each row passes the address of the variable that holds the value, so pointer type names get a
// pointer to a pointer.
TEST(TypedValueToText, WritesEachTypeByItsName) {
  SuperObjectPtr superObject = SuperObject::Parse(R"({"a":[1,"x"]})");
  JsonDoc doc = JsonDoc::Parse(R"({"b":true})");
  const JsonDoc* docPointer = &doc;
  StringArray lines = {"one", "two"};
  const StringArray* linesPointer = &lines;
  py::PyRef list = py::PyRef::Steal(Py_BuildValue("[is]", 1, "x"));
  PyObject* object = list.get();
  // The wrapper holds the same list, so both rows give Python's text of it.
  py::PythonClassPtr wrapper = py::PythonClass::Create(object, false);
  struct Row {
    const void* value;
    const char* typeName;
    std::string text;
  } rows[] = {
      {&superObject, "ISuperObject", R"({"a":[1,"x"]})"},
      {&doc, "TDocVariantData", R"({"b":true})"},
      {&docPointer, "PDocVariantData", R"({"b":true})"},
      {&linesPointer, "TStringList", "one\ntwo\n"},
      {&object, "PPyObject", "[1, 'x']"},
      {&wrapper, "IPythonClass", "[1, 'x']"},
      {&object, "TSynDictionary", "ERROR: No text form for TSynDictionary"},
  };
  for (const Row& row : rows) EXPECT_EQ(TextOf(row.value, row.typeName), row.text) << row.typeName;
}

TEST(TypedValueToText, MissingValuesAndFailures) {
  SuperObjectPtr none;
  const JsonDoc* noDoc = nullptr;
  PyObject* noObject = nullptr;
  // A null address gives "Nil (" plus the type name, as does a null pointer behind the address
  // below.
  EXPECT_EQ(TextOf(nullptr, "Pointer"), "Nil (Pointer)");
  EXPECT_EQ(NilPointerText(), "Nil (Pointer)");  // computed when the module was loaded
  EXPECT_EQ(TextOf(&none, "ISuperObject"), "Nil (ISuperObject)");
  EXPECT_EQ(TextOf(&noDoc, "PDocVariantData"), "Nil (PDocVariantData)");
  EXPECT_EQ(TextOf(&noObject, "PPyObject"), "Nil (PPyObject)");
  EXPECT_EQ(TextOf(&noObject, "IPelkServer"), "Nil (IPelkServer)");
  // A failure on the way leaves what was written and the failure's message.
  SuperObjectPtr cycle = SuperObject::NewArray();
  // The array holds itself, so writing it nests until the writer's depth limit and keeps the
  // brackets written so far.
  cycle->Append(cycle);
  std::string text = TextOf(&cycle, "ISuperObject");
  EXPECT_EQ(text.rfind("[[[", 0), 0u);
  EXPECT_TRUE(text.ends_with("ERROR: Maximum nesting depth exceeded")) << text.substr(text.size() - 60);
  // Emptying it ends the self-reference before the pointer goes out of scope.
  cycle->Items().clear();
}

}  // namespace
}  // namespace rz::module
