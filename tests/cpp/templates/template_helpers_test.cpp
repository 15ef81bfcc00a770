// The product's helper set through the renderer, without an interpreter.
#include "templates/template_files.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions.h"
#include "common/values/json_doc.h"
#include "common/values/variant.h"

namespace rz::templates {
namespace {

// Parses the JSON text into a document variant, which the renderer takes as its data.
Variant Data(const char* json) { return Variant::Document(JsonDoc::Parse(json)); }

struct HelperCase {
  const char* templateText;
  const char* data;
  const char* expected;
};

TEST(TemplateHelpers, RenderAsTheProductWritesThem) {
  // PAD cuts 'abcdef' to width 4 as three characters and a *, and pads 'é€x' by characters, not
  // bytes. CSV writes a header row, quotes strings with inner quotes doubled, and ends lines with
  // CRLF. EVALUATE falls back to its third item when the expression fails. SLICE 1,-1 counts the
  // end from the back, giving 1 to 3.
  const HelperCase cases[] = {
      {"{{TOJSON2 x}}", R"({"x":{"k":"été","n":[1,null]}})", R"({"k":"\u00e9t\u00e9","n":[1,null]})"},
      {"{{JOIN l,'|'}}|{{COUNT o}}|{{GET o,'a.b','none'}}", R"({"l":["a","b"],"o":{"a":{"b":7}}})", "a|b|1|7"},
      {"[{{PAD 'abcdef',4}}|{{PADLEFT 7,3,'0'}}|{{PAD 'é€x',5,'.'}}]", "{}", "[abc*|007|é€x..]"},
      {"{{UNCAMELCASE 'HTTPServer'}}|{{UNCAMELCASE 'My_Var'}}|{{UNSNAKECASE '_private_name'}}", "{}",
       "HTTP server|My - Var|Private name"},
      {"{{CSV rows,';'}}", R"({"rows":[{"a":1,"b":"x"},{"a":2.5,"b":"y\"z"}]})", "a;b\r\n1;\"x\"\r\n2.5;\"y\"\"z\"\r\n"},
      {"{{SHA256 s}}", R"({"s":"abc"})", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"{{B64ENCODE s}}|{{B64DECODE e}}|{{B64DECODE bad}}", R"({"s":"hi","e":"aGk=","bad":"@@"})", "aGk=|hi|"},
      {"{{EVALUATE e}}|{{EVALUATE f}}", R"({"e":["x*2",{"x":21}],"f":["1/",{},"n/a"]})", "42|n/a"},
      {"{{#SLICE l,1,-1}}{{.}}{{/SLICE l,1,-1}}", R"({"l":[0,1,2,3,4]})", "123"},
  };
  for (const HelperCase& c : cases)
    EXPECT_EQ(RenderMustache(c.templateText, Data(c.data), false, ""), c.expected) << c.templateText;
}

TEST(TemplateHelpers, EscapingFollowsTheKindOfText) {
  Variant data = Data(R"({"a":"<b>&"})");
  // With the third argument true, double braces escape HTML while triple braces stay raw.
  EXPECT_EQ(RenderMustache("{{a}}|{{{a}}}", data, true, ""), "&lt;b&gt;&amp;|<b>&");
  // A command line is no page: nothing is escaped, whichever braces.
  EXPECT_EQ(RenderMustacheText("{{a}}|{{{a}}}", data, ""), "<b>&|<b>&");
}

TEST(TemplateHelpers, AWidthThatIsNoNumberFailsTheRendering) {
  // The text 'wide' where PAD takes its width throws, rather than rendering with some default
  // width.
  EXPECT_THROW(RenderMustache("{{PAD 'a','wide'}}", Data("{}"), false, ""), EPelkException);
}

}  // namespace
}  // namespace rz::templates
