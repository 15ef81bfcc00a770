// The Mustache parser (tags, standalone lines, delimiters) and the renderer (context stack,
// truthiness, escaping, partials with their indentation, helper calls).
#include "common/mustache.h"

#include <optional>
#include <vector>

#include "common/json_doc.h"

namespace rz {

// Root marks only the top node; Render skips any Root it meets among children.
enum class MustacheKind { Root, Text, Escaped, Raw, Section, Inverted, Partial };

// Only Root, Section and Inverted nodes have children.
struct MustacheTemplate::Node {
  MustacheKind kind = MustacheKind::Root;
  std::string text;    // literal text, tag name, or partial name
  std::string indent;  // standalone partials: the indentation of every line they insert
  std::vector<std::unique_ptr<Node>> children;
};

namespace {

using Node = MustacheTemplate::Node;

// Partials that include one another stop here instead of exhausting the stack.
constexpr int kMaxPartialDepth = 64;
// Counts open sections: opening a 513th nested section fails.
constexpr size_t kMaxSectionDepth = 512;
// Partials that include one another several times grow exponentially; the work and the output
// of one rendering are bounded instead.
constexpr size_t kMaxPartialInclusions = 100'000;
// Caps the rendered text at 256 MiB.
constexpr size_t kMaxOutputBytes = size_t{256} << 20;

// Trims spaces and tabs only; newlines stay.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Works in one pass: `open` is the path of open sections with the root at the bottom, and text
// between tags goes to the innermost one. A delimiter change applies to the rest of the text.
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
      // The tag's type character and its end.
      size_t contentStart = tagStart + open_.size();
      // An opening delimiter at the very end of the text is an unclosed tag.
      if (contentStart >= text_.size()) Fail("unclosed tag", tagStart);
      char type = text_[contentStart];
      std::string_view close = close_;
      std::string tripleClose;
      // A triple tag closes with "}" before the closing delimiter. With "<% %>" delimiters, that
      // is "<%{x}%>".
      if (type == '{') {
        tripleClose = "}" + close_;
        close = tripleClose;
      }
      size_t contentEnd = text_.find(close, contentStart);
      if (contentEnd == std::string_view::npos) Fail("unclosed tag", tagStart);
      size_t tagEnd = contentEnd + close.size();
      std::string_view content = text_.substr(contentStart, contentEnd - contentStart);
      // Only these kinds can be standalone; variable tags always keep their line.
      bool standaloneKind = type == '#' || type == '^' || type == '/' || type == '!' || type == '>' || type == '=';
      // A standalone tag takes its whole line with it.
      size_t lineStart = text_.rfind('\n', tagStart == 0 ? 0 : tagStart - 1);
      lineStart = (lineStart == std::string_view::npos || tagStart == 0) ? 0 : lineStart + 1;
      if (tagStart > 0 && text_[tagStart - 1] == '\n') lineStart = tagStart;
      size_t lineEnd = tagEnd;
      while (lineEnd < text_.size() && (text_[lineEnd] == ' ' || text_[lineEnd] == '\t')) ++lineEnd;
      bool atLineEnd = lineEnd == text_.size() || text_[lineEnd] == '\n' ||
                       (text_[lineEnd] == '\r' && lineEnd + 1 < text_.size() && text_[lineEnd + 1] == '\n');
      // lineStart >= pos means no earlier tag sits on this line. So "{{a}} {{#b}}" followed by a
      // newline keeps its line.
      bool blankBefore = lineStart >= pos && Trim(text_.substr(lineStart, tagStart - lineStart)).empty();
      // For example, "  {{#s}}" on a line of its own prints nothing for that line, while "x
      // {{#s}}" keeps "x " and the newline.
      bool standalone = standaloneKind && atLineEnd && blankBefore;
      std::string indent;
      if (standalone) {
        // Text before the line is emitted, and the indentation is dropped here; for partials it is
        // kept below.
        AddText(open.back(), text_.substr(pos, lineStart - pos));
        indent = std::string(text_.substr(lineStart, tagStart - lineStart));
        // Steps past an LF or a CRLF, or stops at the end of the text.
        pos = lineEnd == text_.size() ? lineEnd : lineEnd + (text_[lineEnd] == '\r' ? 2 : 1);
      } else {
        AddText(open.back(), text_.substr(pos, tagStart - pos));
        pos = tagEnd;
      }
      switch (type) {
        case '!':
          break;
        case '=': {
          // For example, "=<% %>=" sets the opening delimiter to "<%" and the closing one to "%>".
          if (content.size() < 2 || content.back() != '=') Fail("invalid delimiter change", tagStart);
          std::string_view inner = Trim(content.substr(1, content.size() - 2));
          size_t space = inner.find_first_of(" \t");
          if (space == std::string_view::npos) Fail("invalid delimiter change", tagStart);
          open_ = std::string(inner.substr(0, space));
          close_ = std::string(Trim(inner.substr(space)));
          if (open_.empty() || close_.empty()) Fail("invalid delimiter change", tagStart);
          break;
        }
        case '#':
        case '^': {
          // Checked before the push, so the limit counts sections already open.
          if (open.size() > kMaxSectionDepth) Fail("sections nested too deeply", tagStart);
          Node* section = Add(open.back(), type == '#' ? MustacheKind::Section : MustacheKind::Inverted,
                              std::string(Trim(content.substr(1))));
          open.push_back(section);
          break;
        }
        case '/': {
          std::string_view name = Trim(content.substr(1));
          // A size of 1 means only the root is open.
          if (open.size() == 1) Fail("unopened section \"" + std::string(name) + "\"", tagStart);
          // Names must match exactly after trimming.
          if (open.back()->text != name)
            Fail("section \"" + open.back()->text + "\" closed by \"" + std::string(name) + "\"", tagStart);
          open.pop_back();
          break;
        }
        case '>': {
          Node* partial = Add(open.back(), MustacheKind::Partial, std::string(Trim(content.substr(1))));
          if (standalone) partial->indent = std::move(indent);
          break;
        }
        // The type character is dropped; for "{", the closing "}" already belongs to the close.
        case '{':
        case '&':
          Add(open.back(), MustacheKind::Raw, std::string(Trim(content.substr(1))));
          break;
        // With no type character, the whole trimmed content is the name.
        default:
          Add(open.back(), MustacheKind::Escaped, std::string(Trim(content)));
          break;
      }
    }
    // The error position points at the end of the text.
    if (open.size() > 1) Fail("unclosed section \"" + open.back()->text + "\"", text_.size());
    return root;
  }

 private:
  // Positions are reported 1-based.
  [[noreturn]] void Fail(const std::string& what, size_t at) const {
    throw EMustacheError("Mustache template error at position " + std::to_string(at + 1) + ": " + what);
  }

  static Node* Add(Node* parent, MustacheKind kind, std::string text) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->text = std::move(text);
    parent->children.push_back(std::move(node));
    return parent->children.back().get();
  }

  static void AddText(Node* parent, std::string_view text) {
    if (!text.empty()) Add(parent, MustacheKind::Text, std::string(text));
  }

  std::string_view text_;
  std::string open_ = "{{";
  std::string close_ = "}}";
};

// Only these four characters are replaced; an apostrophe passes through as is.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// Values of 0, 0.0, "" and empty lists are false. Objects, even empty ones, and strings such as
// "0" or "false" are true.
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

// A literal argument of a helper call: a quoted string, a number, true, false or null.
std::optional<Variant> Literal(std::string_view text) {
  // Both ends must carry the same quote, and nothing inside is unescaped: 'a,b' gives the text
  // a,b.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return Variant::Text(std::string(text.substr(1, text.size() - 2)));
  if (text == "true" || text == "false") return Variant::Boolean(text == "true");
  if (text == "null") return Variant::Null();
  // Text like "-x" fails to parse and yields nullopt, so CallHelper resolves it as a name.
  if (!text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) {
    try {
      return JsonDoc::ParseValue(text);
    } catch (const EJsonParseError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// One Renderer exists per Render call. It holds the output, the line-start state, the inclusion
// count and the parsed partials.
class Renderer {
 public:
  Renderer(const MustacheOptions& options, std::string& out) : options_(options), out_(out) {}

  // The stack holds pointers into the data and its items, which outlive the call. indent is the
  // sum gathered from enclosing standalone partials.
  void Render(const Node& node, std::vector<const Variant*>& stack, int partialDepth, const std::string& indent) {
    for (const auto& child : node.children) {
      switch (child->kind) {
        case MustacheKind::Text: AppendText(child->text, indent); break;
        case MustacheKind::Escaped:
        case MustacheKind::Raw: {
          Variant scratch;
          const Variant& value = Resolve(child->text, stack, scratch);
          // With htmlEscape on, {{x}} escapes and {{{x}}} does not; with it off, the two swap,
          // since (Raw == Escaped) is false, which equals false. plainText turns escaping off for
          // both.
          bool escape = !options_.plainText && (child->kind == MustacheKind::Escaped) == options_.htmlEscape;
          // Empty and null values print nothing.
          if (value.IsEmptyOrNull()) break;
          // Text is written straight from the data; other values through their text.
          std::string converted;
          // converted owns ToText's result, so the view stays valid until the write.
          std::string_view text = value.IsText() ? std::string_view(value.TextValue()) : (converted = value.ToText());
          // A copy is made only when there is something to escape.
          if (escape && text.find_first_of("&<>\"") != std::string_view::npos) {
            std::string escaped;
            AppendEscaped(escaped, text);
            AppendText(escaped, indent);
          } else {
            AppendText(text, indent);
          }
          break;
        }
        case MustacheKind::Section: {
          Variant scratch;
          const Variant& value = Resolve(child->text, stack, scratch);
          if (!Truthy(value)) break;
          // Each item becomes the new top frame, so names resolve in it first and then in outer
          // frames.
          auto each = [&](const Variant& item) {
            stack.push_back(&item);
            Render(*child, stack, partialDepth, indent);
            stack.pop_back();
          };
          if (value.IsDocument() && value.Doc().IsArray()) {
            for (const Variant& item : value.Doc().Values()) each(item);
          } else if (value.IsArray()) {
            for (const Variant& item : value.Items()) each(item);
          } else {
            // Any other truthy value renders once, with itself on top, so an object's members
            // become names.
            each(value);
          }
          break;
        }
        case MustacheKind::Inverted:
        {
          Variant scratch;
          // An inverted section renders once, with no new frame.
          if (!Truthy(Resolve(child->text, stack, scratch))) Render(*child, stack, partialDepth, indent);
        }
          break;
        case MustacheKind::Partial: RenderPartial(*child, stack, partialDepth, indent); break;
        case MustacheKind::Root: break;
      }
    }
  }

 private:
  void AppendText(std::string_view text, const std::string& indent) {
    // The limit is checked against the text's own size, before any indentation is added.
    if (out_.size() + text.size() > kMaxOutputBytes) throw EMustacheError("Rendered text too large");
    if (indent.empty()) {
      out_.append(text);
      return;
    }
    for (char c : text) {
      // atLineStart_ carries over between calls, so consecutive text nodes continue the same
      // lines.
      if (atLineStart_) out_ += indent;
      out_ += c;
      atLineStart_ = c == '\n';
    }
  }

  void RenderPartial(const Node& node, std::vector<const Variant*>& stack, int partialDepth, const std::string& indent) {
    // A missing partials map or partial name renders nothing and raises no error.
    if (!options_.partials) return;
    auto found = options_.partials->find(node.text);
    if (found == options_.partials->end()) return;
    // Depth counts one chain of nesting, while the inclusion count covers the whole render.
    if (partialDepth >= kMaxPartialDepth) throw EMustacheError("Partials nested too deeply at \"" + node.text + "\"");
    if (++inclusions_ > kMaxPartialInclusions) throw EMustacheError("Too many partial inclusions at \"" + node.text + "\"");
    auto cached = parsed_.find(node.text);
    // Each partial is parsed on first use, and a parse error in it raises here.
    if (cached == parsed_.end()) cached = parsed_.emplace(node.text, MustacheTemplate(found->second)).first;
    const MustacheTemplate& partial = cached->second;
    // Nested standalone partials add up: one at 2 spaces inside another at 2 spaces indents by 4.
    std::string innerIndent = indent + node.indent;
    // Gives the partial's first line the indentation the parser dropped.
    if (!node.indent.empty()) atLineStart_ = true;
    Render(partial.Root(), stack, partialDepth + 1, innerIndent);
  }

  // A name in the context stack: "." is the top; a dotted name finds its first part from the top
  // down, then looks the rest up inside that value only. "NAME args" calls a helper, whose result
  // is kept in `scratch`. The value found stays in the data: nothing is copied.
  const Variant& Resolve(std::string_view name, const std::vector<const Variant*>& stack, Variant& scratch) {
    static const Variant kMissing;
    // A helper is called only when the name has a space and its first word is registered.
    // Otherwise the whole name, space included, is looked up as a plain name.
    size_t space = name.find_first_of(" \t");
    if (space != std::string_view::npos && options_.helpers) {
      auto helper = options_.helpers->find(name.substr(0, space));
      if (helper != options_.helpers->end()) {
        scratch = CallHelper(helper->second, Trim(name.substr(space)), stack);
        return scratch;
      }
    }
    if (name == ".") return stack.empty() ? kMissing : *stack.back();
    size_t dot = name.find('.');
    std::string_view first = name.substr(0, dot);
    const Variant* value = nullptr;
    // For example, with stack [{a:{b:1}}, {c:2}], "a.b" finds a in the bottom frame and gives 1.
    // If the top frame held an "a" with no "b", the result would be missing: lower frames are not
    // tried again.
    for (auto frame = stack.rbegin(); frame != stack.rend() && !value; ++frame) value = Member(**frame, first);
    while (value && dot != std::string_view::npos) {
      name = name.substr(dot + 1);
      dot = name.find('.');
      value = Member(*value, name.substr(0, dot));
    }
    // kMissing is static, so the returned reference stays valid for any name.
    return value ? *value : kMissing;
  }

  // Only JSON objects have members, so an index such as "list.0" finds nothing.
  static const Variant* Member(const Variant& value, std::string_view name) {
    if (!value.IsDocument()) return nullptr;
    const JsonDoc& doc = value.Doc();
    if (doc.IsObject()) return doc.Find(name);
    return nullptr;
  }

  Variant CallHelper(const MustacheHelper& helper, std::string_view arguments, const std::vector<const Variant*>& stack) {
    std::vector<Variant> values;
    size_t start = 0;
    // The `<=` makes an empty argument text give one empty argument, and a trailing comma give a
    // last empty one.
    while (start <= arguments.size()) {
      // Commas inside quotes belong to the literal.
      size_t end = start;
      char quote = 0;
      while (end < arguments.size() && (quote || arguments[end] != ',')) {
        if (quote && arguments[end] == quote) quote = 0;
        else if (!quote && (arguments[end] == '"' || arguments[end] == '\'')) quote = arguments[end];
        ++end;
      }
      std::string_view argument = Trim(arguments.substr(start, end - start));
      std::optional<Variant> literal = Literal(argument);
      Variant scratch;
      // The resolved value is copied into the vector before this scratch goes out of scope.
      values.push_back(literal ? std::move(*literal) : Resolve(argument, stack, scratch));
      start = end + 1;
    }
    // A single argument goes to the helper as is. Several are packed into a JSON array: "fmt a,
    // 'x,y', 3" passes [value of a, "x,y", 3].
    if (values.size() == 1) return helper(values.front());
    JsonDoc array = JsonDoc::NewArray();
    for (Variant& value : values) array.Add(std::move(value));
    return helper(Variant::Document(std::move(array)));
  }

  const MustacheOptions& options_;
  std::string& out_;
  bool atLineStart_ = false;
  size_t inclusions_ = 0;
  std::map<std::string, MustacheTemplate, std::less<>> parsed_;  // each partial parsed once
};

}  // namespace

// The text is parsed at construction, so a bad template raises EMustacheError here.
MustacheTemplate::MustacheTemplate(std::string_view text) : root_(Parser(text).Parse()) {}
MustacheTemplate::~MustacheTemplate() = default;
MustacheTemplate::MustacheTemplate(MustacheTemplate&&) noexcept = default;
MustacheTemplate& MustacheTemplate::operator=(MustacheTemplate&&) noexcept = default;

std::string MustacheTemplate::Render(const Variant& data, const MustacheOptions& options) const {
  std::string out;
  std::vector<const Variant*> stack{&data};
  // A fresh Renderer each call resets the partial cache, the inclusion count and the line-start
  // state.
  Renderer(options, out).Render(*root_, stack, 0, std::string());
  return out;
}

}  // namespace rz
