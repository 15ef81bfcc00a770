// SplitText with each combination its callers use.
#include "common/text/string_array.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rz {
namespace {

TEST(SplitText, EmptyPiecesAndTrimming) {
  struct Case {
    std::string text;
    SplitEmpty empty;
    std::optional<TrimSet> trim;
    StringArray pieces;
  };
  const Case cases[] = {
      // Pieces as written (settings lists, superobject lists, dependencies, requests).
      {"", SplitEmpty::Keep, std::nullopt, {""}},
      {",", SplitEmpty::Keep, std::nullopt, {"", ""}},
      {"a,,b, c ,", SplitEmpty::Keep, std::nullopt, {"a", "", "b", " c ", ""}},
      // Empty pieces dropped (package attribute lists, JSON text lists, target systems).
      {"", SplitEmpty::Drop, std::nullopt, {}},
      {",a,,b ,", SplitEmpty::Drop, std::nullopt, {"a", "b "}},
      {" , ", SplitEmpty::Drop, std::nullopt, {" ", " "}},
      // Trimmed, then dropped when nothing is left (TLS host names: blanks only; SASL lists).
      {" a , ,\tb ,", SplitEmpty::Drop, TrimSet::Blanks, {"a", "\tb"}},
      {" a , ,\tb\r\n,", SplitEmpty::Drop, TrimSet::Whitespace, {"a", "b"}},
      {" a , ", SplitEmpty::Keep, TrimSet::Blanks, {"a", ""}},
      {std::string("a\0,b", 4), SplitEmpty::Keep, std::nullopt, {std::string("a\0", 2), "b"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitText(c.text, ',', c.empty, c.trim), c.pieces) << '"' << c.text << '"';
  EXPECT_EQ(SplitText("10.0.1", '.'), (StringArray{"10", "0", "1"}));
}

}  // namespace
}  // namespace rz
