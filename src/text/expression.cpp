// The expression language's lexer, parser and tree evaluator (the grammar is in expression.h).
#include "text/expression.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "common/dates/dates.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/utf8.h"
#include "text/expression_builtins.h"

namespace rz::text {

// Add through Mod must stay consecutive and in this order, because Arithmetic indexes its operator
// names by op minus Add. Constant comes first because it is the kind a default Node has.
enum class ExprOp {
  Constant, Variable, Call, Conditional, Negate, Not, Chain,
  Or, Xor, And, Eq, Ne, Lt, Gt, Le, Ge, Add, Sub, Mul, Div, IntDiv, Mod
};

// A run of binary operators of one precedence level ("1+2-3+...") is one Chain node: its first
// operand, then each operator with its right operand, applied left to right. A run of any length
// is thus parsed, evaluated and freed by loops; only nesting (parentheses, "not", signs, calls)
// takes stack, and the parser bounds that.
struct Expression::Node {
  // Which fields matter depends on op: constant for Constant, variable for Variable, function for
  // Call, and operands for every other kind. That is one operand for Negate and Not, three for
  // Conditional, the arguments for Call, and the whole run for Chain, which always holds one more
  // operand than chainOps.
  ExprOp op = ExprOp::Constant;
  ExprValue constant;
  std::shared_ptr<const ExprValue> variable;  // one value for every use of the name
  const ExprBuiltin* function = nullptr;
  std::vector<std::unique_ptr<Node>> operands;
  std::vector<ExprOp> chainOps;  // Chain: the operator before operands[i + 1]
};

namespace {

using Node = Expression::Node;
using NodePtr = std::unique_ptr<Node>;

// Deeper nesting than this is refused, so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 200;

// Names start with an ASCII letter or underscore and go on with letters, digits and underscores.
bool IsNameStart(char c) { return IsAsciiAlpha(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsAsciiDigit(c); }

// Recursive descent, from the loosest level: or/xor, and, not, one comparison, + and -, * / div
// mod, unary signs, then primaries. Names are resolved while parsing, so the tree holds their
// values and the resolver is never called during evaluation.
class Parser {
 public:
  // Holds a view of the text and a reference to the resolver without owning either. Both must
  // outlive the parse, which runs wholly inside Expression's constructor.
  Parser(std::string_view text, const ExprResolver& resolve) : text_(text), resolve_(resolve) {}

  NodePtr ParseAll() {
    // Anything left after one full expression, as in "1 2", fails at the leftover character.
    NodePtr root = Disjunction();
    SkipBlanks();
    if (pos_ < text_.size()) FailUnexpected();
    return root;
  }

 private:
  // The position counts characters, as the caller's str does, not the bytes of its UTF-8.
  [[noreturn]] void Fail(const std::string& what) const {
    // One-based: a failure at byte offset 5 of ASCII text reports position 6, and each multi-byte
    // character before it counts once.
    const size_t position = Utf8Length(text_.substr(0, pos_)) + 1;
    throw EExpressionError("Syntax error at position " + std::to_string(position) + ": " + what);
  }

  // Quotes the whole character at the position: half of "é" would be no text at all.
  [[noreturn]] void FailUnexpected() const {
    Fail("unexpected \"" + std::string(text_.substr(pos_, DecodeUtf8(text_, pos_).length)) + "\"");
  }

  // Any byte up to space counts as a blank, control characters and line breaks included. Bytes of
  // multi-byte UTF-8 characters lie above that and are kept.
  void SkipBlanks() {
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ') ++pos_;
  }

  // Consumes the symbol when it comes next.
  bool Symbol(std::string_view symbol) {
    SkipBlanks();
    if (text_.substr(pos_, symbol.size()) != symbol) return false;
    // "<" must not take the first half of "<=" or "<>".
    if (symbol.size() == 1 && (symbol == "<" || symbol == ">") && pos_ + 1 < text_.size() &&
        (text_[pos_ + 1] == '=' || (symbol == "<" && text_[pos_ + 1] == '>')))
      return false;
    pos_ += symbol.size();
    return true;
  }

  // Consumes the keyword when it comes next as a whole word.
  bool Keyword(std::string_view word) {
    SkipBlanks();
    // Matched in any ASCII case, and only before a non-name character: "ordinal" does not start
    // with the keyword "or", so it stays a name.
    if (pos_ + word.size() > text_.size() || !SameTextAscii(text_.substr(pos_, word.size()), word)) return false;
    if (pos_ + word.size() < text_.size() && IsNameChar(text_[pos_ + word.size()])) return false;
    pos_ += word.size();
    return true;
  }

  // A one-operand node, for Negate and Not.
  static NodePtr Make(ExprOp op, NodePtr operand) {
    auto node = std::make_unique<Node>();
    node->op = op;
    node->operands.push_back(std::move(operand));
    return node;
  }

  // Appends "op right" to the chain that `left` heads, making `left` a chain first if needed.
  static void Extend(NodePtr& left, ExprOp op, NodePtr right) {
    // A new chain wraps `left` unless it already is a chain of this level. In "1+2*3" the product
    // is its own chain, so the sum becomes Chain(+)[1, Chain(*)[2, 3]].
    if (left->op != ExprOp::Chain || left->chainOps.empty() || Level(left->chainOps.front()) != Level(op)) {
      auto chain = std::make_unique<Node>();
      chain->op = ExprOp::Chain;
      chain->operands.push_back(std::move(left));
      left = std::move(chain);
    }
    left->chainOps.push_back(op);
    left->operands.push_back(std::move(right));
  }

  // Operators of one precedence level extend one chain: folded left to right, "(a+b)+c" gives
  // what "a+b+c" gives, whether or not the left part came in parentheses.
  static int Level(ExprOp op) {
    // Comparisons, and every operator that never enters a chain, share level 2. or and xor share
    // level 0, so "a or b xor c" folds as (a or b) xor c.
    switch (op) {
      case ExprOp::Or:
      case ExprOp::Xor: return 0;
      case ExprOp::And: return 1;
      case ExprOp::Add:
      case ExprOp::Sub: return 3;
      case ExprOp::Mul:
      case ExprOp::Div:
      case ExprOp::IntDiv:
      case ExprOp::Mod: return 4;
      default: return 2;
    }
  }

  static NodePtr Constant(ExprValue value) {
    auto node = std::make_unique<Node>();
    node->constant = std::move(value);
    return node;
  }

  // Counts one level on entry and gives it back on exit. Negation and Sign each take one, so each
  // parenthesised level costs two: 99 pairs of parentheses fit, and the 100th fails.
  struct Nesting {
    explicit Nesting(Parser& parser) : parser_(parser) {
      if (++parser_.depth_ > kMaxDepth) parser_.Fail("expression nested too deeply");
    }
    ~Nesting() { --parser_.depth_; }
    Parser& parser_;
  };

  // or and xor are one level, folded left to right into one chain.
  NodePtr Disjunction() {
    NodePtr left = Conjunction();
    for (;;) {
      if (Keyword("or")) Extend(left, ExprOp::Or, Conjunction());
      else if (Keyword("xor")) Extend(left, ExprOp::Xor, Conjunction());
      else return left;
    }
  }

  NodePtr Conjunction() {
    NodePtr left = Negation();
    while (Keyword("and")) Extend(left, ExprOp::And, Negation());
    return left;
  }

  NodePtr Negation() {
    Nesting nesting(*this);
    // "not" binds looser than comparisons: "not a = b" is not (a = b), and "not not x" nests.
    if (Keyword("not")) return Make(ExprOp::Not, Negation());
    return Comparison();
  }

  NodePtr Comparison() {
    // At most one comparison per level, so in "a < b < c" the "< c" is left over and then fails as
    // unexpected text or as a missing ")". Two-character symbols are tried before their
    // one-character prefixes.
    NodePtr left = Sum();
    static constexpr std::pair<std::string_view, ExprOp> kComparisons[] = {
        {"<>", ExprOp::Ne}, {"<=", ExprOp::Le}, {">=", ExprOp::Ge}, {"=", ExprOp::Eq}, {"<", ExprOp::Lt}, {">", ExprOp::Gt}};
    for (const auto& [symbol, op] : kComparisons) {
      if (Symbol(symbol)) {
        Extend(left, op, Sum());
        return left;
      }
    }
    return left;
  }

  NodePtr Sum() {
    NodePtr left = Product();
    for (;;) {
      if (Symbol("+")) Extend(left, ExprOp::Add, Product());
      else if (Symbol("-")) Extend(left, ExprOp::Sub, Product());
      else return left;
    }
  }

  // div and mod are keywords and must not run into a following name character, so in "7 div2" the
  // "div2" is left over and fails.
  NodePtr Product() {
    NodePtr left = Sign();
    for (;;) {
      if (Symbol("*")) Extend(left, ExprOp::Mul, Sign());
      else if (Symbol("/")) Extend(left, ExprOp::Div, Sign());
      else if (Keyword("div")) Extend(left, ExprOp::IntDiv, Sign());
      else if (Keyword("mod")) Extend(left, ExprOp::Mod, Sign());
      else return left;
    }
  }

  // Signs bind tighter than * and /, so "-2*3" is (-2)*3. A "+" sign is dropped, and "--1" nests
  // two negations.
  NodePtr Sign() {
    Nesting nesting(*this);
    if (Symbol("-")) return Make(ExprOp::Negate, Sign());
    if (Symbol("+")) return Sign();
    return Primary();
  }

  // A parenthesised expression is returned as it is, with no node of its own, so Extend may go on
  // with its chain.
  NodePtr Primary() {
    SkipBlanks();
    if (pos_ >= text_.size()) Fail("unexpected end of expression");
    char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      NodePtr inner = Disjunction();
      if (!Symbol(")")) Fail("\")\" expected");
      return inner;
    }
    if (c == '\'' || c == '"') return Constant(StringLiteral(c));
    if (IsAsciiDigit(c) || c == '.') return Constant(Number());
    if (c == '$') return Constant(HexNumber());
    if (IsNameStart(c)) return Name();
    FailUnexpected();
  }

  // Takes either quote kind, and the quote doubled inside stands for itself, so 'it''s' gives
  // it's. There are no other escapes, and a missing closing quote fails.
  std::string StringLiteral(char quote) {
    ++pos_;
    std::string value;
    for (;;) {
      size_t end = text_.find(quote, pos_);
      if (end == std::string_view::npos) Fail("unterminated string");
      value.append(text_.substr(pos_, end - pos_));
      pos_ = end + 1;
      if (pos_ < text_.size() && text_[pos_] == quote) {
        value.push_back(quote);
        ++pos_;
      } else {
        return value;
      }
    }
  }

  // Digits, an optional fraction and an optional exponent. With neither fraction nor exponent the
  // number is an int64, or a double when it does not fit, so 99999999999999999999 becomes 1e20.
  // "5." and ".5" are doubles, while "." alone fails.
  ExprValue Number() {
    size_t start = pos_;
    bool isFloat = false;
    while (pos_ < text_.size() && IsAsciiDigit(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      while (pos_ < text_.size() && IsAsciiDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      isFloat = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !IsAsciiDigit(text_[pos_])) Fail("exponent expected");
      while (pos_ < text_.size() && IsAsciiDigit(text_[pos_])) ++pos_;
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    if (digits == ".") Fail("number expected");
    if (!isFloat) {
      int64_t value = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error == std::errc() && end == digits.data() + digits.size()) return value;
    }
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) Fail("invalid number");
    return value;
  }

  // "$FF" is 255. Digits are read as unsigned and then converted, so "$FFFFFFFFFFFFFFFF" is -1;
  // more than 16 digits, or none, fail.
  ExprValue HexNumber() {
    size_t start = ++pos_;
    while (pos_ < text_.size() && HexDigitValue(text_[pos_]) >= 0) ++pos_;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, value, 16);
    if (pos_ == start || error != std::errc()) Fail("invalid hexadecimal number");
    return static_cast<int64_t>(value);
  }

  NodePtr Name() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    std::string_view name = text_.substr(start, pos_ - start);
    // true and false, in any ASCII case, are constants, never variables.
    if (SameTextAscii(name, "true")) return Constant(true);
    if (SameTextAscii(name, "false")) return Constant(false);
    // A name followed by "(" is always a call.
    if (Symbol("(")) return Call(name);
    // A builtin that takes no arguments may be written without parentheses, and then wins over a
    // variable of the same name.
    if (const ExprBuiltin* function = FindExprBuiltin(name); function && function->minArgs == 0) {
      auto node = std::make_unique<Node>();
      node->op = ExprOp::Call;
      node->function = function;
      return node;
    }
    // Each name is asked for once: a long text a name stands for is held once, however often
    // the expression uses it.
    auto known = variables_.find(name);
    // The map is keyed case-sensitively, so "X" and "x" are separate names. A name the resolver
    // does not know fails the parse.
    if (known == variables_.end() && resolve_) {
      if (std::optional<ExprValue> value = resolve_(name))
        known = variables_.emplace(std::string(name), std::make_shared<const ExprValue>(std::move(*value))).first;
    }
    if (known == variables_.end()) throw EExpressionError("Unknown identifier: " + std::string(name));
    auto node = std::make_unique<Node>();
    node->op = ExprOp::Variable;
    // The node shares the cached value, so every use of the name points at one copy.
    node->variable = known->second;
    return node;
  }

  NodePtr Call(std::string_view name) {
    auto node = std::make_unique<Node>();
    // if and iif, in any ASCII case, build a Conditional with exactly three operands, so only the
    // chosen branch is evaluated. Any other name must be a builtin, and its argument count is
    // checked against minArgs and maxArgs.
    bool conditional = SameTextAscii(name, "if") || SameTextAscii(name, "iif");
    if (conditional) {
      node->op = ExprOp::Conditional;
    } else {
      node->op = ExprOp::Call;
      node->function = FindExprBuiltin(name);
      if (!node->function) throw EExpressionError("Unknown function: " + std::string(name));
    }
    // "f()" gives no operands; otherwise the arguments are full expressions separated by commas.
    if (!Symbol(")")) {
      do node->operands.push_back(Disjunction());
      while (Symbol(","));
      if (!Symbol(")")) Fail("\")\" expected");
    }
    size_t count = node->operands.size();
    int minArgs = conditional ? 3 : node->function->minArgs, maxArgs = conditional ? 3 : node->function->maxArgs;
    if (count < static_cast<size_t>(minArgs) || count > static_cast<size_t>(maxArgs))
      throw EExpressionError("Wrong number of arguments for " + std::string(name) + ": " + std::to_string(count));
    return node;
  }

  std::string_view text_;
  const ExprResolver& resolve_;
  // The resolved values by name; std::less<> lets a string_view look up a std::string key without
  // a copy.
  std::map<std::string, std::shared_ptr<const ExprValue>, std::less<>> variables_;
  // A byte offset into text_.
  size_t pos_ = 0;
  // The current nesting, kept by Nesting.
  int depth_ = 0;
};

// Dates count as numbers, so they compare with and add to integers and doubles.
bool IsNumeric(const ExprValue& value) {
  return std::holds_alternative<int64_t>(value) || std::holds_alternative<double>(value) ||
         std::holds_alternative<ExprDate>(value);
}

[[noreturn]] void Mismatch(const char* operation) {
  throw EExpressionError(std::string("Type mismatch in operation \"") + operation + "\"");
}

// -1, 0 or 1; only values of comparable types.
int Compare(const ExprValue& a, const ExprValue& b, const char* operation) {
  // Two integers compare exactly; any other numeric pair, dates included, compares as doubles, so
  // 3 = 3.0 holds. Text compares bytewise, and false is below true. Any other pair, such as "1" =
  // 1, throws a type mismatch rather than giving false.
  if (IsNumeric(a) && IsNumeric(b)) {
    if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
      int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
      return (x > y) - (x < y);
    }
    double x = ExprToFloat(a), y = ExprToFloat(b);
    return (x > y) - (x < y);
  }
  if (std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b)) {
    int order = std::get<std::string>(a).compare(std::get<std::string>(b));
    return (order > 0) - (order < 0);
  }
  if (std::holds_alternative<bool>(a) && std::holds_alternative<bool>(b)) return std::get<bool>(a) - std::get<bool>(b);
  Mismatch(operation);
}

// Turns the overflow flag of a checked builtin into the error, else passes the value on.
int64_t CheckedInteger(bool overflow, int64_t value) {
  if (overflow) throw EExpressionError("Integer overflow");
  return value;
}

// Dates stay within the calendar, so that every reader of a date value can decode it.
ExprValue DateInRange(double days) {
  if (DateTimeOutOfRange(days)) throw EExpressionError("Date out of range");
  return ExprDate{days};
}

// Numbers only: Binary joins texts.
ExprValue Arithmetic(ExprOp op, const ExprValue& a, const ExprValue& b) {
  static constexpr const char* kNames[] = {"+", "-", "*", "/", "div", "mod"};
  // kNames is indexed by op minus Add, which holds for Add through Mod only; Binary passes no
  // other op here.
  const char* name = kNames[static_cast<int>(op) - static_cast<int>(ExprOp::Add)];
  if (!IsNumeric(a) || !IsNumeric(b)) Mismatch(name);
  bool integers = std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b);
  // div and mod take integers only. INT64_MIN div -1 would not fit and throws, while the same mod
  // gives 0, its exact remainder.
  if (op == ExprOp::IntDiv || op == ExprOp::Mod) {
    if (!integers) Mismatch(name);
    int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
    if (y == 0) throw EExpressionError("Division by zero");
    if (x == std::numeric_limits<int64_t>::min() && y == -1) return op == ExprOp::Mod ? int64_t{0} : CheckedInteger(true, 0);
    return op == ExprOp::IntDiv ? x / y : x % y;
  }
  // Integer +, - and * stay integers, with overflow an error; "/" always gives a double, so 7/2 is
  // 3.5.
  if (integers && op != ExprOp::Div) {
    int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b), result = 0;
    bool overflow = op == ExprOp::Add   ? __builtin_add_overflow(x, y, &result)
                    : op == ExprOp::Sub ? __builtin_sub_overflow(x, y, &result)
                                        : __builtin_mul_overflow(x, y, &result);
    return CheckedInteger(overflow, result);
  }
  double x = ExprToFloat(a), y = ExprToFloat(b);
  switch (op) {
    case ExprOp::Add: {
      // A date plus days, or plus a time of day, stays a date.
      if (std::holds_alternative<ExprDate>(a) || std::holds_alternative<ExprDate>(b)) return DateInRange(x + y);
      return x + y;
    }
    case ExprOp::Sub: {
      // A date minus a number stays a date. Two dates subtract to a plain number of days, and a
      // number minus a date is a plain number.
      if (std::holds_alternative<ExprDate>(a) && !std::holds_alternative<ExprDate>(b)) return DateInRange(x - y);
      return x - y;
    }
    case ExprOp::Mul: return x * y;
    default:
      // Float division by zero throws too, rather than giving an infinity.
      if (y == 0) throw EExpressionError("Division by zero");
      return x / y;
  }
}

// Booleans combine logically and integers bitwise: 6 and 3 is 2, 6 or 3 is 7, 6 xor 3 is 5. A
// mixed pair throws.
ExprValue Logical(ExprOp op, const ExprValue& a, const ExprValue& b) {
  const char* name = op == ExprOp::And ? "and" : op == ExprOp::Or ? "or" : "xor";
  if (std::holds_alternative<bool>(a) && std::holds_alternative<bool>(b)) {
    bool x = std::get<bool>(a), y = std::get<bool>(b);
    return op == ExprOp::And ? (x && y) : op == ExprOp::Or ? (x || y) : (x != y);
  }
  if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
    int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
    return op == ExprOp::And ? (x & y) : op == ExprOp::Or ? (x | y) : (x ^ y);
  }
  Mismatch(name);
}

// The text one evaluation makes, all its values together. Values wait at every level of nesting
// (the left operand of each operator while its right one is evaluated, the arguments of a call), so
// a bound on each value alone would still let hundreds of them be held at once.
constexpr size_t kMaxTextMadeBytes = size_t{256} << 20;

// Charges are never subtracted, so the bound covers all text made during one evaluation, including
// text already freed.
class TextBudget {
 public:
  void Count(size_t bytes) {
    made_ += bytes;
    if (made_ > kMaxTextMadeBytes)
      throw EExpressionError("Expression makes too much text: more than " + std::to_string(kMaxTextMadeBytes) +
                             " bytes");
  }
  // Only text values are charged; numbers, booleans and dates cost nothing.
  void Count(const ExprValue& value) {
    if (auto* text = std::get_if<std::string>(&value)) Count(text->size());
  }

 private:
  size_t made_ = 0;
};

// `a` comes by value, so joining texts can append in place and move the result out.
ExprValue Binary(ExprOp op, ExprValue a, const ExprValue& b, TextBudget& budget) {
  switch (op) {
    case ExprOp::Or:
    case ExprOp::Xor:
    case ExprOp::And: return Logical(op, a, b);
    case ExprOp::Eq:
    case ExprOp::Ne: {
      // Equality goes through Compare, so values of unrelated kinds throw instead of comparing
      // unequal.
      bool equal = Compare(a, b, op == ExprOp::Eq ? "=" : "<>") == 0;
      return op == ExprOp::Eq ? equal : !equal;
    }
    case ExprOp::Lt: return Compare(a, b, "<") < 0;
    case ExprOp::Gt: return Compare(a, b, ">") > 0;
    case ExprOp::Le: return Compare(a, b, "<=") <= 0;
    case ExprOp::Ge: return Compare(a, b, ">=") >= 0;
    case ExprOp::Add:
      // A long run of joined strings grows one text instead of copying it at every step.
      if (std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b)) {
        std::string& text = std::get<std::string>(a);
        const std::string& more = std::get<std::string>(b);
        // The joined text is checked as a whole, but only the added bytes are charged: "ab" + "cd"
        // charges 2 more.
        RequireExprTextSize(text.size() + more.size());
        budget.Count(more.size());
        text += more;
        return a;
      }
      return Arithmetic(op, a, b);
    default: return Arithmetic(op, a, b);
  }
}

ExprValue Evaluate(const Node& node, TextBudget& budget) {
  switch (node.op) {
    case ExprOp::Constant:
      budget.Count(node.constant);  // each use is a copy
      return node.constant;
    case ExprOp::Variable:
      budget.Count(*node.variable);
      return *node.variable;
    case ExprOp::Conditional:
      // The condition goes through ExprToBoolean, and only the chosen branch runs.
      return Evaluate(*node.operands[ExprToBoolean(Evaluate(*node.operands[0], budget)) ? 1 : 2], budget);
    case ExprOp::Call: {
      std::vector<ExprValue> args;
      args.reserve(node.operands.size());
      // Arguments run left to right, all of them before the builtin, and the builtin's result is
      // charged too.
      for (const NodePtr& operand : node.operands) args.push_back(Evaluate(*operand, budget));
      ExprValue result = node.function->call(args);
      budget.Count(result);
      return result;
    }
    case ExprOp::Negate: {
      // Integer negation is checked, since -INT64_MIN does not fit. A double flips its sign, and
      // any other kind, dates included, throws.
      ExprValue value = Evaluate(*node.operands[0], budget);
      if (auto* integer = std::get_if<int64_t>(&value)) {
        int64_t negated = 0;
        const bool overflow = __builtin_sub_overflow(int64_t{0}, *integer, &negated);
        return CheckedInteger(overflow, negated);
      }
      if (auto* real = std::get_if<double>(&value)) return -*real;
      Mismatch("-");
    }
    case ExprOp::Not: {
      ExprValue value = Evaluate(*node.operands[0], budget);
      if (auto* boolean = std::get_if<bool>(&value)) return !*boolean;
      // not on an integer flips every bit, so not 0 is -1.
      if (auto* integer = std::get_if<int64_t>(&value)) return ~*integer;
      Mismatch("not");
    }
    case ExprOp::Chain: {
      // Folds left to right with every operand evaluated, so "false and x" still evaluates x and
      // can fail on it.
      ExprValue result = Evaluate(*node.operands[0], budget);
      for (size_t i = 0; i < node.chainOps.size(); ++i)
        result = Binary(node.chainOps[i], std::move(result), Evaluate(*node.operands[i + 1], budget), budget);
      return result;
    }
    default: throw EExpressionError("Invalid expression");
  }
}

}  // namespace

// Parses at once and resolves every name then. A syntax or name error leaves the constructor by
// exception, so no Expression exists.
Expression::Expression(std::string_view text, const ExprResolver& resolve) : root_(Parser(text, resolve).ParseAll()) {}
Expression::~Expression() = default;
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;

// Each call starts a fresh budget, so one parsed expression can be evaluated again. Variable
// values stay those resolved at construction.
ExprValue Expression::Evaluate() const {
  TextBudget budget;
  return text::Evaluate(*root_, budget);
}

// Parses and evaluates once; the resolver is used only during the parse.
ExprValue EvaluateExpression(std::string_view text, const ExprResolver& resolve) {
  return Expression(text, resolve).Evaluate();
}

}  // namespace rz::text
