// Argument formats and doc strings made from one declaration, as CPython and help() read them.
#include "host/signature.h"

#include <gtest/gtest.h>

namespace rz::py {
namespace {

TEST(SignatureTest, FormatsAndDocStrings) {
  struct Case {
    const char* format;
    const char* doc;
    const char* wantFormat;
    const char* wantDoc;
  };
  using Bare = Signature<"s|i", "f(a: str, b: int=0)">;
  using Described = Signature<"", "f()", "What f does">;
  using LineFeed = Signature<"|s", "T.__init__(port='1')", "  Provide a client", "\n">;
  using Named = NamedSignature<"s", "Client.get_value(key: str) -> str", "get(key: str) -> str : Get a value">;
  const Case cases[] = {
      {Bare::Format(), Bare::Doc(), "s|i:f(a: str, b: int=0)", "f(a: str, b: int=0)"},
      // CPython takes the text after the colon as the name, even with no codes before it.
      {Described::Format(), Described::Doc(), ":f()", "f()\r\nWhat f does"},
      {LineFeed::Format(), LineFeed::Doc(), "|s:T.__init__(port='1')", "T.__init__(port='1')\n  Provide a client"},
      {Named::Format(), Named::Doc(), "s:Client.get_value(key: str) -> str", "get(key: str) -> str : Get a value"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.format, c.wantFormat);
    EXPECT_STREQ(c.doc, c.wantDoc);
  }
}

}  // namespace
}  // namespace rz::py
