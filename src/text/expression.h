// Our own expression language: typed values, a parser that resolves identifiers once, and an
// evaluator with built-in functions. Shared by the evaluate function and the template helper set.
//
// Grammar (keywords and function names are case-insensitive; blanks between tokens are free):
//
//   expression  := disjunction
//   disjunction := conjunction { ("or" | "xor") conjunction }
//   conjunction := negation { "and" negation }
//   negation    := "not" negation | comparison
//   comparison  := sum [ ("=" | "<>" | "<" | ">" | "<=" | ">=") sum ]
//   sum         := product { ("+" | "-") product }
//   product     := sign { ("*" | "/" | "div" | "mod") sign }
//   sign        := ("-" | "+") sign | primary
//   primary     := number | string | "true" | "false" | "(" expression ")"
//                | name [ "(" [ expression { "," expression } ] ")" ]
//   number      := digits [ "." digits ] [ ("e" | "E") [ "+" | "-" ] digits ]  (integer without "." or "e")
//                | "$" hex-digits
//   string      := "'" { character | "''" } "'"  |  '"' { character | '""' } '"'
//   name        := letter-or-"_" { letter-or-digit-or-"_" }
//
// Types: Boolean, Integer (64-bit), Float, DateTime (days since 1899-12-30) and String. "+" joins
// strings; "/" always divides as floats, "div" and "mod" take integers; integers widen to floats
// (and dates to floats) in mixed arithmetic; "and", "or", "xor", "not" are logical on Booleans and
// bitwise on integers. A name followed by "(" calls a built-in function (expression_builtins.cpp),
// as does the bare name of one that takes no arguments ("now", "pi"); any other name is a
// variable, asked from the resolver once while parsing. No text an expression makes may pass
// 64 MiB (checked before it is made), nor all the text one evaluation makes 256 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/dates/date_time_value.h"
#include "common/exceptions.h"

namespace rz::text {

class EExpressionError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

struct ExprDate {
  DateTimeValue days = 0;
  bool operator==(const ExprDate&) const = default;
};

// One value of the language. Its alternatives are the language's types, in this order.
using ExprValue = std::variant<bool, int64_t, double, ExprDate, std::string>;

// The text of a value as the language's string conversions write it.
std::string ExprValueText(const ExprValue& value);

// Gives the value of a free name, or nothing when the name is unknown (a parse error).
using ExprResolver = std::function<std::optional<ExprValue>(std::string_view name)>;

class Expression {
 public:
  // Parses `text` once; every free name is asked from `resolve` (which may be empty) here.
  Expression(std::string_view text, const ExprResolver& resolve);
  ~Expression();
  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;

  ExprValue Evaluate() const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

// Parses and evaluates in one step.
ExprValue EvaluateExpression(std::string_view text, const ExprResolver& resolve = {});

}  // namespace rz::text
