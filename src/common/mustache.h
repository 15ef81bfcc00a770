// Our own Mustache template engine over Variant data: variables, sections, inverted sections,
// partials, comments, delimiter changes, and helper calls {{NAME arg}} / {{NAME a,b,...}}.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/exceptions.h"
#include "common/variant.h"

namespace rz {

class EMustacheError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// A helper receives one value (its argument, or a JSON array of several) and returns one.
using MustacheHelper = std::function<Variant(const Variant& argument)>;
using MustacheHelpers = std::map<std::string, MustacheHelper, std::less<>>;
// Partial templates by the name a template includes them with ({{>header.html}}).
using MustachePartials = std::map<std::string, std::string, std::less<>>;

struct MustacheOptions {
  // Double braces escape HTML and triple braces insert raw text; false swaps the two.
  bool htmlEscape = true;
  // Plain text, not a page (a command line, say): no value is escaped, whichever braces hold it.
  bool plainText = false;
  const MustachePartials* partials = nullptr;
  const MustacheHelpers* helpers = nullptr;
};

class MustacheTemplate {
 public:
  // Parses the template once; throws EMustacheError for unclosed tags or sections.
  explicit MustacheTemplate(std::string_view text);
  ~MustacheTemplate();
  MustacheTemplate(MustacheTemplate&&) noexcept;
  MustacheTemplate& operator=(MustacheTemplate&&) noexcept;

  std::string Render(const Variant& data, const MustacheOptions& options = {}) const;

  struct Node;
  const Node& Root() const { return *root_; }

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace rz
