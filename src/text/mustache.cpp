// The Mustache parser (tags, standalone lines, delimiters; names split and helper calls read
// once) and the renderer (context stack, truthiness, escaping, partials with their indentation,
// helper calls) over variants or a source's own values.
#include "text/mustache.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "common/values/json_doc.h"

namespace rz::text {

enum class MustacheKind { Root, Text, Escaped, Raw, Section, Inverted, Partial };

namespace {

struct HelperCall;

// A name as the renderer looks it up, read once when the template is parsed. Every view points
// into the text of the node that holds the name.
struct Name {
  bool top = false;                      // "."
  std::vector<std::string_view> parts;   // the name split at its dots
  std::unique_ptr<HelperCall> call;      // a name with a blank may call a helper
};

struct HelperArgument {
  std::optional<Variant> literal;  // a quoted string, a number, true, false or null
  Name name;                       // otherwise a name
};

struct HelperCall {
  std::string_view helper;
  std::vector<HelperArgument> arguments;
};

}  // namespace

struct MustacheTemplate::Node {
  MustacheKind kind = MustacheKind::Root;
  std::string text;    // literal text, tag name, or partial name
  std::string indent;  // standalone partials: the indentation of every line they insert
  Name name;           // tags that look a value up: their name read
  std::vector<std::unique_ptr<Node>> children;
};

namespace {

using Node = MustacheTemplate::Node;

// Partials that include one another stop here instead of exhausting the stack.
constexpr int kMaxPartialDepth = 64;
constexpr size_t kMaxSectionDepth = 512;
// Partials that include one another several times grow exponentially; the work and the output
// of one rendering are bounded instead.
constexpr size_t kMaxPartialInclusions = 100'000;
// Sections nest within a template and partials within one another: together they could go deeper
// than the stack allows, so a rendering as a whole stops at this depth.
constexpr int kMaxRenderDepth = 1024;
// Nested sections over lists repeat their content exponentially, with or without output: the work
// of one rendering is bounded too, counted in nodes visited and context frames searched.
constexpr size_t kMaxRenderSteps = size_t{1} << 26;

// A literal argument of a helper call: a quoted string, a number, true, false or null.
std::optional<Variant> Literal(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return Variant::Text(std::string(text.substr(1, text.size() - 2)));
  if (text == "true" || text == "false") return Variant::Boolean(text == "true");
  if (text == "null") return Variant::Null();
  if (!text.empty() && (text.front() == '-' || IsAsciiDigit(text.front()))) {
    try {
      return JsonDoc::ParseValue(text);
    } catch (const EJsonParseError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The arguments of a helper call, split at the commas outside quotes.
std::vector<std::string_view> SplitArguments(std::string_view arguments) {
  std::vector<std::string_view> split;
  size_t start = 0;
  while (start <= arguments.size()) {
    size_t end = start;
    char quote = 0;
    while (end < arguments.size() && (quote || arguments[end] != ',')) {
      if (quote && arguments[end] == quote) quote = 0;
      else if (!quote && (arguments[end] == '"' || arguments[end] == '\'')) quote = arguments[end];
      ++end;
    }
    split.push_back(TrimAscii(arguments.substr(start, end - start), TrimSet::BlanksAndTabs));
    start = end + 1;
  }
  return split;
}

// Helper calls whose arguments are themselves calls, read no deeper than this: each level of a
// name with many blanks would otherwise take stack while the template is parsed.
constexpr int kMaxCallDepth = 256;

Name ReadName(std::string_view text, int callDepth = 0) {
  Name name;
  name.top = text == ".";
  if (!name.top) {
    size_t start = 0;
    for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', start)) {
      name.parts.push_back(text.substr(start, dot - start));
      start = dot + 1;
    }
    name.parts.push_back(text.substr(start));
  }
  size_t space = text.find_first_of(" \t");
  if (space != std::string_view::npos && callDepth < kMaxCallDepth) {
    name.call = std::make_unique<HelperCall>();
    name.call->helper = text.substr(0, space);
    for (std::string_view argument : SplitArguments(TrimAscii(text.substr(space), TrimSet::BlanksAndTabs))) {
      HelperArgument& read = name.call->arguments.emplace_back();
      read.literal = Literal(argument);
      if (!read.literal) read.name = ReadName(argument, callDepth + 1);
    }
  }
  return name;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::unique_ptr<Node> Parse() {
    auto root = std::make_unique<Node>();
    std::vector<Node*> open{root.get()};
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t tagStart = text_.find(open_, pos);
      if (tagStart == std::string_view::npos) {
        AddText(open.back(), text_.substr(pos));
        break;
      }
      Tag tag = ReadTag(tagStart);
      std::string indent;
      bool standalone = TakeTextBefore(open.back(), tag, pos, indent);
      AddTag(open, tag, standalone, std::move(indent));
    }
    if (open.size() > 1) Fail("unclosed section \"" + open.back()->text + "\"", text_.size());
    return root;
  }

 private:
  // One tag as it stands in the text.
  struct Tag {
    size_t start = 0;
    size_t end = 0;  // after its close delimiter
    char type = 0;   // the character after the open delimiter; 0 for an empty tag
    std::string_view content;
  };

  // The tag at `start`: its type character and its end, the close delimiter of a triple
  // mustache taking one brace more.
  Tag ReadTag(size_t start) const {
    Tag tag;
    tag.start = start;
    size_t contentStart = start + open_.size();
    if (contentStart >= text_.size()) Fail("unclosed tag", start);
    tag.type = text_[contentStart];
    std::string_view close = close_;
    std::string tripleClose;
    if (tag.type == '{') {
      tripleClose = "}" + close_;
      close = tripleClose;
    }
    size_t contentEnd = text_.find(close, contentStart);
    if (contentEnd == std::string_view::npos) Fail("unclosed tag", start);
    tag.end = contentEnd + close.size();
    tag.content = text_.substr(contentStart, contentEnd - contentStart);
    // A close delimiter that begins with a type character ("%>" after "{{=% >=}}") ends an
    // empty tag: that character was the delimiter's, not the tag's.
    if (tag.content.empty()) tag.type = 0;
    return tag;
  }

  // Adds the text from `pos` to the tag and moves `pos` past the tag. A standalone tag takes its
  // whole line with it: true, and `indent` gets what stood before it on its line.
  bool TakeTextBefore(Node* parent, const Tag& tag, size_t& pos, std::string& indent) {
    char type = tag.type;
    bool standaloneKind = type == '#' || type == '^' || type == '/' || type == '!' || type == '>' || type == '=';
    size_t lineStart = LineStart(tag.start);
    size_t lineEnd = tag.end;
    while (lineEnd < text_.size() && (text_[lineEnd] == ' ' || text_[lineEnd] == '\t')) ++lineEnd;
    bool atLineEnd = lineEnd == text_.size() || text_[lineEnd] == '\n' ||
                     (text_[lineEnd] == '\r' && lineEnd + 1 < text_.size() && text_[lineEnd + 1] == '\n');
    bool blankBefore = lineStart >= pos && TrimAscii(text_.substr(lineStart, tag.start - lineStart), TrimSet::BlanksAndTabs).empty();
    if (standaloneKind && atLineEnd && blankBefore) {
      AddText(parent, text_.substr(pos, lineStart - pos));
      indent = std::string(text_.substr(lineStart, tag.start - lineStart));
      pos = lineEnd == text_.size() ? lineEnd : lineEnd + (text_[lineEnd] == '\r' ? 2 : 1);
      return true;
    }
    AddText(parent, text_.substr(pos, tag.start - pos));
    pos = tag.end;
    return false;
  }

  // What the tag does to the tree (`open` holds the sections open now, the root first) or to
  // the delimiters.
  void AddTag(std::vector<Node*>& open, const Tag& tag, bool standalone, std::string indent) {
    std::string_view content = tag.content;
    switch (tag.type) {
      case '!':
        break;
      case '=': {
        if (content.size() < 2 || content.back() != '=') Fail("invalid delimiter change", tag.start);
        std::string_view inner = TrimAscii(content.substr(1, content.size() - 2), TrimSet::BlanksAndTabs);
        size_t space = inner.find_first_of(" \t");
        if (space == std::string_view::npos) Fail("invalid delimiter change", tag.start);
        open_ = std::string(inner.substr(0, space));
        close_ = std::string(TrimAscii(inner.substr(space), TrimSet::BlanksAndTabs));
        if (open_.empty() || close_.empty()) Fail("invalid delimiter change", tag.start);
        break;
      }
      case '#':
      case '^': {
        if (open.size() > kMaxSectionDepth) Fail("sections nested too deeply", tag.start);
        Node* section = Add(open.back(), tag.type == '#' ? MustacheKind::Section : MustacheKind::Inverted,
                            std::string(TrimAscii(content.substr(1), TrimSet::BlanksAndTabs)));
        open.push_back(section);
        break;
      }
      case '/': {
        std::string_view name = TrimAscii(content.substr(1), TrimSet::BlanksAndTabs);
        if (open.size() == 1) Fail("unopened section \"" + std::string(name) + "\"", tag.start);
        if (open.back()->text != name)
          Fail("section \"" + open.back()->text + "\" closed by \"" + std::string(name) + "\"", tag.start);
        open.pop_back();
        break;
      }
      case '>': {
        Node* partial = Add(open.back(), MustacheKind::Partial, std::string(TrimAscii(content.substr(1), TrimSet::BlanksAndTabs)));
        if (standalone) partial->indent = std::move(indent);
        break;
      }
      case '{':
      case '&':
        Add(open.back(), MustacheKind::Raw, std::string(TrimAscii(content.substr(1), TrimSet::BlanksAndTabs)));
        break;
      default:
        Add(open.back(), MustacheKind::Escaped, std::string(TrimAscii(content, TrimSet::BlanksAndTabs)));
        break;
    }
  }

  [[noreturn]] void Fail(const std::string& what, size_t at) const {
    throw EMustacheError("Mustache template error at position " + std::to_string(at + 1) + ": " + what);
  }

  static Node* Add(Node* parent, MustacheKind kind, std::string text) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->text = std::move(text);
    if (kind == MustacheKind::Escaped || kind == MustacheKind::Raw || kind == MustacheKind::Section ||
        kind == MustacheKind::Inverted)
      node->name = ReadName(node->text);
    parent->children.push_back(std::move(node));
    return parent->children.back().get();
  }

  static void AddText(Node* parent, std::string_view text) {
    if (!text.empty()) Add(parent, MustacheKind::Text, std::string(text));
  }

  // The start of the line that holds `at`, for positions that only grow: each byte of the text is
  // looked at once, however many tags share a line.
  size_t LineStart(size_t at) {
    for (; scanned_ < at; ++scanned_) {
      if (text_[scanned_] == '\n') lineStart_ = scanned_ + 1;
    }
    return lineStart_;
  }

  std::string_view text_;
  size_t scanned_ = 0;
  size_t lineStart_ = 0;
  std::string open_ = "{{";
  std::string close_ = "}}";
};

// What HTML escaping writes for each byte that it replaces.
constexpr std::array<bool, 256> kHtmlEscaped = [] {
  std::array<bool, 256> table{};
  // The apostrophe too: a value inside a single-quoted attribute must not end it.
  table['&'] = table['<'] = table['>'] = table['"'] = table['\''] = true;
  return table;
}();

std::string_view HtmlEscape(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\'': return "&#x27;";
    default: return "&quot;";
  }
}

void AppendEscaped(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!kHtmlEscaped[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.data() + run, i - run);
    out.append(HtmlEscape(text[i]));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

bool Truthy(const Variant& value) {
  if (value.IsEmptyOrNull()) return false;
  if (value.Kind() == VariantKind::Boolean) return value.AsBoolean();
  if (value.IsInteger()) return value.AsInt64() != 0;
  if (value.IsFloat()) return value.AsDouble() != 0;
  if (value.IsText()) return !value.TextValue().empty();
  if (value.IsArray()) return !value.Items().empty();
  if (value.IsDocument() && value.Doc().IsArray()) return value.Doc().Count() != 0;
  return true;
}

// Variants as a source: the data of Render(Variant) and every helper's result.
class VariantSource final : public MustacheSource {
 public:
  static const Variant& Of(const void* value) { return *static_cast<const Variant*>(value); }

  const void* Member(const void* value, std::string_view name) override {
    const Variant& variant = Of(value);
    if (!variant.IsDocument() || !variant.Doc().IsObject()) return nullptr;
    return variant.Doc().Find(name);
  }
  bool Truthy(const void* value) override { return text::Truthy(Of(value)); }
  ptrdiff_t ListCount(const void* value) override {
    const Variant& variant = Of(value);
    if (variant.IsDocument() && variant.Doc().IsArray()) return static_cast<ptrdiff_t>(variant.Doc().Count());
    if (variant.IsArray()) return static_cast<ptrdiff_t>(variant.Items().size());
    return -1;
  }
  const void* Item(const void* value, size_t index) override {
    const Variant& variant = Of(value);
    return variant.IsArray() ? &variant.Items()[index] : &variant.Doc().Value(index);
  }
  bool Text(const void* value, std::string& scratch, std::string_view& text) override {
    const Variant& variant = Of(value);
    if (variant.IsEmptyOrNull()) return false;
    // Text is written straight from the data; other values through their text.
    text = variant.IsText() ? std::string_view(variant.TextValue()) : std::string_view(scratch = variant.ToText());
    return true;
  }
  Variant ToVariant(const void* value) override { return Of(value); }
};

VariantSource& Variants() {
  static constinit ForkSafeLazy<VariantSource> source;
  return source.Get();
}

// A value on the context stack or found by a name: what it is, and who can read it. A missing
// value has none.
struct Ref {
  const void* value = nullptr;
  MustacheSource* source = nullptr;
};

class Renderer {
 public:
  Renderer(const MustacheOptions& options, std::string& out) : options_(options), out_(out) {}

  void Render(const Node& node, std::vector<Ref>& stack, int partialDepth, const std::string& indent) {
    Level level(depth_);
    for (const auto& child : node.children) {
      Step();
      switch (child->kind) {
        case MustacheKind::Text: AppendText(child->text, indent); break;
        case MustacheKind::Escaped:
        case MustacheKind::Raw: {
          std::optional<Variant> scratch;
          Ref value = Resolve(child->name, stack, scratch);
          std::string_view text;
          if (!value.value || !value.source->Text(value.value, text_, text)) break;
          bool escape = !options_.plainText && (child->kind == MustacheKind::Escaped) == options_.htmlEscape;
          if (escape && indent.empty()) {
            AppendEscaped(out_, text);
            RequireRoom(0);  // escaping wrote straight into the output
          } else if (escape) {
            std::string escaped;
            AppendEscaped(escaped, text);
            AppendValue(escaped, indent);
          } else {
            AppendValue(text, indent);
          }
          break;
        }
        case MustacheKind::Section: {
          std::optional<Variant> scratch;
          Ref value = Resolve(child->name, stack, scratch);
          if (!value.value || !value.source->Truthy(value.value)) break;
          auto each = [&](Ref item) {
            stack.push_back(item);
            Render(*child, stack, partialDepth, indent);
            stack.pop_back();
          };
          ptrdiff_t count = value.source->ListCount(value.value);
          if (count < 0) {
            each(value);
            break;
          }
          for (ptrdiff_t i = 0; i < count; ++i) each({value.source->Item(value.value, static_cast<size_t>(i)), value.source});
          break;
        }
        case MustacheKind::Inverted: {
          std::optional<Variant> scratch;
          Ref value = Resolve(child->name, stack, scratch);
          if (!value.value || !value.source->Truthy(value.value)) Render(*child, stack, partialDepth, indent);
          break;
        }
        case MustacheKind::Partial: RenderPartial(*child, stack, partialDepth, indent); break;
        case MustacheKind::Root: break;
      }
    }
  }

 private:
  // One level of Render, counted for as long as it runs.
  class Level {
   public:
    explicit Level(int& depth) : depth_(depth) {
      if (depth_ >= kMaxRenderDepth) throw EMustacheError("Sections and partials nested too deeply");
      ++depth_;
    }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    int& depth_;
  };

  void Step() {
    if (++steps_ > kMaxRenderSteps) throw EMustacheError("Template takes too many steps to render");
  }

  // Fails when `more` bytes would take the output past its bound.
  void RequireRoom(size_t more) const {
    RequireRenderedSize(out_.size() + more);
  }

  void AppendText(std::string_view text, const std::string& indent) {
    RequireRoom(text.size());
    if (indent.empty()) {
      out_.append(text);
      return;
    }
    for (char c : text) {
      if (atLineStart_) {
        // The indentation a partial inserts counts against the bound as well.
        RequireRoom(indent.size());
        out_ += indent;
      }
      out_ += c;
      atLineStart_ = c == '\n';
    }
  }

  // A value goes in as it is: a partial's indentation starts the lines of the partial's own text,
  // never the lines inside a value.
  void AppendValue(std::string_view text, const std::string& indent) {
    if (text.empty()) return;
    if (!indent.empty() && atLineStart_) {
      RequireRoom(indent.size());
      out_ += indent;
    }
    RequireRoom(text.size());
    out_.append(text);
    atLineStart_ = false;
  }

  void RenderPartial(const Node& node, std::vector<Ref>& stack, int partialDepth, const std::string& indent) {
    if (!options_.partials) return;
    auto found = options_.partials->find(node.text);
    if (found == options_.partials->end()) return;
    if (partialDepth >= kMaxPartialDepth) throw EMustacheError("Partials nested too deeply at \"" + node.text + "\"");
    if (++inclusions_ > kMaxPartialInclusions) throw EMustacheError("Too many partial inclusions at \"" + node.text + "\"");
    auto cached = parsed_.find(node.text);
    if (cached == parsed_.end()) {
      std::shared_ptr<const MustacheTemplate> partial =
          options_.cache ? options_.cache->Get(found->second) : std::make_shared<const MustacheTemplate>(found->second);
      cached = parsed_.emplace(node.text, std::move(partial)).first;
    }
    std::string innerIndent = indent + node.indent;
    if (!node.indent.empty()) atLineStart_ = true;
    Render(cached->second->Root(), stack, partialDepth + 1, innerIndent);
  }

  // A name in the context stack: "." is the top; a dotted name finds its first part from the top
  // down, then looks the rest up inside that value only. "NAME args" calls a helper, whose result
  // is kept in `scratch`. The value found stays in the data: nothing is copied.
  Ref Resolve(const Name& name, const std::vector<Ref>& stack, std::optional<Variant>& scratch) {
    if (name.call && options_.helpers) {
      auto helper = options_.helpers->find(name.call->helper);
      if (helper != options_.helpers->end()) {
        scratch = CallHelper(helper->second, *name.call, stack);
        return {&*scratch, &Variants()};
      }
    }
    if (name.top) return stack.empty() ? Ref{} : stack.back();
    Ref found;
    for (auto frame = stack.rbegin(); frame != stack.rend() && !found.value; ++frame) {
      Step();
      found = {frame->source->Member(frame->value, name.parts.front()), frame->source};
    }
    for (size_t i = 1; found.value && i < name.parts.size(); ++i)
      found.value = found.source->Member(found.value, name.parts[i]);
    return found;
  }

  Variant CallHelper(const MustacheHelper& helper, const HelperCall& call, const std::vector<Ref>& stack) {
    std::vector<Variant> values;
    values.reserve(call.arguments.size());
    for (const HelperArgument& argument : call.arguments) {
      if (argument.literal) {
        values.push_back(*argument.literal);
        continue;
      }
      std::optional<Variant> scratch;
      Ref value = Resolve(argument.name, stack, scratch);
      values.push_back(value.value ? value.source->ToVariant(value.value) : Variant());
    }
    if (values.size() == 1) return helper(values.front());
    JsonDoc array = JsonDoc::NewArray();
    for (Variant& value : values) array.Add(std::move(value));
    return helper(Variant::Document(std::move(array)));
  }

  const MustacheOptions& options_;
  std::string& out_;
  std::string text_;  // the text of a value that is not text itself
  bool atLineStart_ = false;
  size_t inclusions_ = 0;
  int depth_ = 0;
  size_t steps_ = 0;
  std::map<std::string, std::shared_ptr<const MustacheTemplate>, std::less<>> parsed_;  // each partial parsed once
};

}  // namespace

namespace {

bool HasPartial(const Node& node) {
  return std::any_of(node.children.begin(), node.children.end(), [](const std::unique_ptr<Node>& child) {
    return child->kind == MustacheKind::Partial || HasPartial(*child);
  });
}

}  // namespace

MustacheTemplate::MustacheTemplate(std::string_view text) : root_(Parser(text).Parse()), usesPartials_(HasPartial(*root_)) {}
MustacheTemplate::~MustacheTemplate() = default;
MustacheTemplate::MustacheTemplate(MustacheTemplate&&) noexcept = default;
MustacheTemplate& MustacheTemplate::operator=(MustacheTemplate&&) noexcept = default;

std::string MustacheTemplate::Render(const Variant& data, const MustacheOptions& options) const {
  std::string out;
  RenderInto(out, data, options);
  return out;
}

void MustacheTemplate::RenderInto(std::string& out, const Variant& data, const MustacheOptions& options) const {
  RenderInto(out, Variants(), &data, options);
}

void MustacheTemplate::RenderInto(std::string& out, MustacheSource& source, const void* data,
                                  const MustacheOptions& options) const {
  std::vector<Ref> stack{{data, &source}};
  Renderer(options, out).Render(*root_, stack, 0, std::string());
}

std::shared_ptr<const MustacheTemplate> MustacheTemplateCache::Get(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.text == text; });
    if (found != entries_.end()) {
      std::rotate(found, found + 1, entries_.end());
      return entries_.back().parsed;
    }
  }
  // Parsed outside the lock: a failure keeps nothing, and other renderings do not wait.
  auto parsed = std::make_shared<const MustacheTemplate>(text);
  if (text.size() > kMostTextBytes) return parsed;
  std::lock_guard lock(mutex_);
  while (!entries_.empty() && (entries_.size() >= kMostEntries || textBytes_ + text.size() > kMostTextBytes)) {
    textBytes_ -= entries_.front().text.size();
    entries_.erase(entries_.begin());
  }
  entries_.push_back({std::string(text), parsed});
  textBytes_ += text.size();
  return parsed;
}

}  // namespace rz::text
