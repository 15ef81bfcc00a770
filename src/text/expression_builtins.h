// The built-in functions of the expression language, by group: strings, dates and times,
// mathematics, Booleans, conversions and the conditional.
#pragma once

#include <span>
#include <string_view>

#include "text/expression.h"

namespace rz::text {

struct ExprBuiltin {
  const char* name;  // lower case
  int minArgs;
  int maxArgs;
  ExprValue (*call)(std::span<const ExprValue> args);
};

// The function of that name (case-insensitive), or null.
const ExprBuiltin* FindExprBuiltin(std::string_view name);

// The longest text an expression may make. A function or operator that would make a longer one
// fails before it makes it.
inline constexpr size_t kMaxExprTextBytes = size_t{64} << 20;
// Throws EExpressionError when a text of `bytes` would be longer than that.
void RequireExprTextSize(size_t bytes);

// Conversions the evaluator and the functions share; each throws EExpressionError on a mismatch.
int64_t ExprToInteger(const ExprValue& value);
double ExprToFloat(const ExprValue& value);
bool ExprToBoolean(const ExprValue& value);
const std::string& ExprToString(const ExprValue& value);

}  // namespace rz::text
