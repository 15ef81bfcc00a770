// Our own Mustache template engine over Variant data (or data read in place through a source):
// variables, sections, inverted sections, partials, comments, delimiter changes, and helper
// calls {{NAME arg}} / {{NAME a,b,...}}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fork_safety.h"
#include "common/exceptions.h"
#include "common/values/variant.h"

namespace rz::text {

class EMustacheError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// The most bytes one rendering gives. A helper that would make a larger text fails as the
// rendering would, before it builds the text.
inline constexpr size_t kMaxRenderedBytes = size_t{256} << 20;
inline void RequireRenderedSize(size_t bytes) {
  if (bytes > kMaxRenderedBytes) throw EMustacheError("Rendered text too large");
}
// The same for `count` pieces of at least `eachBytes` each, counted before any is made.
inline void RequireRenderedSize(size_t count, size_t eachBytes) {
  size_t bytes = 0;
  RequireRenderedSize(__builtin_mul_overflow(count, eachBytes, &bytes) ? SIZE_MAX : bytes);
}

// A helper receives one value (its argument, or a JSON array of several) and returns one.
using MustacheHelper = std::function<Variant(const Variant& argument)>;
using MustacheHelpers = std::map<std::string, MustacheHelper, std::less<>>;
// Partial templates by the name a template includes them with ({{>header.html}}).
using MustachePartials = std::map<std::string, std::string, std::less<>>;

class MustacheTemplateCache;

struct MustacheOptions {
  // Double braces escape HTML and triple braces insert raw text; false swaps the two.
  bool htmlEscape = true;
  // Plain text, not a page (a command line, say): no value is escaped, whichever braces hold it.
  bool plainText = false;
  const MustachePartials* partials = nullptr;
  const MustacheHelpers* helpers = nullptr;
  // Where partials are parsed, when renderings share their parsed partials.
  MustacheTemplateCache* cache = nullptr;
};

// Data a template is rendered over in place, without making variants of it first (objects of
// the host language, say). A value is an opaque pointer that only its source reads. Each reading
// must give what the value's variant would: the renderer treats both alike.
class MustacheSource {
 public:
  virtual ~MustacheSource() = default;
  // The member `name` of an object value; null when the value is no object or has no such member.
  virtual const void* Member(const void* value, std::string_view name) = 0;
  // Whether a section over the value renders.
  virtual bool Truthy(const void* value) = 0;
  // The number of items of a list value; -1 when the value is no list.
  virtual ptrdiff_t ListCount(const void* value) = 0;
  virtual const void* Item(const void* value, size_t index) = 0;
  // False for a value that inserts nothing (null); else the text it inserts, which may be kept
  // in `scratch`.
  virtual bool Text(const void* value, std::string& scratch, std::string_view& text) = 0;
  // The value as a variant, as helpers receive it.
  virtual Variant ToVariant(const void* value) = 0;
};

class MustacheTemplate {
 public:
  // Parses the template once; throws EMustacheError for unclosed tags or sections.
  explicit MustacheTemplate(std::string_view text);
  ~MustacheTemplate();
  MustacheTemplate(MustacheTemplate&&) noexcept;
  MustacheTemplate& operator=(MustacheTemplate&&) noexcept;

  std::string Render(const Variant& data, const MustacheOptions& options = {}) const;
  // Appends the rendering of `data` to `out`.
  void RenderInto(std::string& out, const Variant& data, const MustacheOptions& options = {}) const;
  void RenderInto(std::string& out, MustacheSource& source, const void* data, const MustacheOptions& options = {}) const;

  // Whether the template includes any partial: one that does not needs none loaded.
  bool UsesPartials() const { return usesPartials_; }

  struct Node;
  const Node& Root() const { return *root_; }

 private:
  std::unique_ptr<Node> root_;
  bool usesPartials_ = false;
};

// Parsed templates by their text, for renderings of the same texts: each distinct text is
// parsed once. A few of the latest texts are kept; one changed byte is another text.
class MustacheTemplateCache {
 public:
  // The parsed template of `text` (parsed now when it is not kept); throws as parsing does.
  std::shared_ptr<const MustacheTemplate> Get(std::string_view text);

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const MustacheTemplate> parsed;
  };
  // A parsed template takes several times its text; tag-dense texts keep these bounds to tens
  // of megabytes at worst. A longer text is parsed on each use.
  static constexpr size_t kMostEntries = 16;
  static constexpr size_t kMostTextBytes = size_t{1} << 20;

  ForkSafeMutex mutex_{AtFork::Wait};
  std::vector<Entry> entries_;  // the most recently used last
  size_t textBytes_ = 0;
};

}  // namespace rz::text
