// A one-pass tag-level HTML walker that keeps the text an error page shows.
#include "http/html_to_text.h"

#include "common/text/ascii.h"

#include <algorithm>
#include <array>
#include <utility>

namespace rz::http {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kEntities = {{
    {"auml", "\xC3\xA4"}, {"Auml", "\xC3\x84"}, {"uuml", "\xC3\xBC"}, {"Uuml", "\xC3\x9C"},
    {"ouml", "\xC3\xB6"}, {"Ouml", "\xC3\x96"}, {"szlig", "\xC3\x9F"}, {"nbsp", " "},
    {"lt", "<"}, {"gt", ">"}, {"amp", "&"},
}};

// A prefix longer than the text takes a shorter substring, so the comparison is false rather than
// out of range.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Receives the walker's events and writes the text to keep.
class TextExtractor {
 public:
  // Tags arrive upper-cased, with brackets and attributes. So "<HTML" and "<SCRIPT" match by
  // prefix, while line breaks need the exact forms listed: "<BR CLASS=X>" adds none. Skipping is a
  // single flag, not nested: a "</SCRIPT>" ends it even inside a button.
  void FoundTag(std::string_view noCaseTag) {
    if (StartsWith(noCaseTag, "<HTML") || noCaseTag == "</SCRIPT>" || noCaseTag == "</BUTTON>") {
      skip_ = false;
    } else if (StartsWith(noCaseTag, "<SCRIPT") || StartsWith(noCaseTag, "<BUTTON")) {
      skip_ = true;
    } else if (noCaseTag == "</HTML>") {
      skip_ = true;  // text after the end of the document is dropped
    }
    if (!skip_ && (noCaseTag == "<BR>" || noCaseTag == "<BR />" || noCaseTag == "<BR/>" || noCaseTag == "</P>" ||
                   noCaseTag == "</DIV>" || noCaseTag == "</TR>"))
      output_ += '\n';
  }

  void FoundText(std::string_view text) {
    if (skip_) return;
    // Only a text run that starts with a line break loses its leading tabs, spaces and breaks: "\n
    // Error" becomes "Error", and a run of whitespace alone adds nothing.
    if (!text.empty() && text.front() == '\n') {
      size_t start = text.find_first_not_of("\t\n ");
      text = start == std::string_view::npos ? std::string_view() : text.substr(start);
    }
    if (!text.empty()) output_ += DecodeHtmlEntities(text);
  }

  std::string Take() { return std::move(output_); }

 private:
  std::string output_;
  bool skip_ = false;
};

// Walks the input once: a tag runs from "<" to the next ">" (an unclosed tag is text), text runs
// between tags.
void Walk(std::string_view html, TextExtractor& extractor) {
  size_t position = 0;
  std::string upper;
  // Each pass handles the text before one tag and then the tag itself, so the output keeps
  // document order.
  while (position < html.size()) {
    size_t open = html.find('<', position);
    // The ">" is searched only after the "<", so a stray ">" in text is kept as text.
    size_t close = open == std::string_view::npos ? std::string_view::npos : html.find('>', open + 1);
    if (open == std::string_view::npos || close == std::string_view::npos) {
      extractor.FoundText(html.substr(position));
      return;
    }
    if (open > position) extractor.FoundText(html.substr(position, open - position));
    std::string_view tag = html.substr(open, close - open + 1);
    // One buffer is reused for every tag, so upper-casing allocates only when a tag is longer than
    // any before it.
    upper.assign(tag);
    for (char& c : upper) c = ToUpperAscii(c);
    extractor.FoundTag(upper);
    position = close + 1;
  }
}

}  // namespace

std::string DecodeHtmlEntities(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '&') {
      result += c;
      ++i;
      continue;
    }
    size_t end = text.find(';', i + 1);
    std::string_view name = text.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
    // Names are compared exactly, so "&AMP;" or a numeric entity matches nothing and is dropped.
    for (const auto& [entity, replacement] : kEntities)
      if (name == entity) {
        result += replacement;
        break;
      }
    // Resumes after the ";". "a&amp;b" gives "a&b".
    i = end == std::string_view::npos ? text.size() : end + 1;
  }
  return result;
}

std::string HtmlToText(std::string_view html) {
  // Text with no tag is returned untouched, and its entities are not decoded either.
  if (html.find('<') == std::string_view::npos) return std::string(html);
  TextExtractor extractor;
  Walk(html, extractor);
  return extractor.Take();
}

}  // namespace rz::http
