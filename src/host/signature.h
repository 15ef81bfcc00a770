// A function's argument format and doc string, made at compile time from one declaration, so that
// what CPython quotes in argument errors and what help() shows cannot drift apart.
#pragma once

#include <algorithm>
#include <cstddef>

namespace rz::py {

// A string literal usable as a template argument and joinable at compile time.
template <size_t N>
struct FixedText {
  char text[N]{};
  constexpr FixedText() = default;
  constexpr FixedText(const char (&literal)[N]) { std::copy_n(literal, N, text); }
  static constexpr size_t Length() { return N - 1; }
  constexpr const char* c_str() const { return text; }
};

template <size_t... N>
constexpr auto ConcatTexts(const FixedText<N>&... parts) {
  FixedText<(1 + ... + (N - 1))> joined;
  size_t at = 0;
  ((std::copy_n(parts.text, N - 1, joined.text + at), at += N - 1), ...);
  return joined;
}

// Codes: the PyArg codes; Name: the text after them, which CPython uses as the function's name in
// its argument errors; DocText: the doc string. For the functions whose doc string describes them
// in other words than the name their errors quote.
template <FixedText Codes, FixedText Name, FixedText DocText>
struct NamedSignature {
  static constexpr auto format = ConcatTexts(Codes, FixedText(":"), Name);
  static constexpr auto doc = DocText;
  static constexpr const char* Format() { return format.c_str(); }
  static constexpr const char* Doc() { return doc.c_str(); }
};

// The signature line, then the further lines of the doc string after Separator, when there are any.
template <FixedText Line, FixedText More, FixedText Separator>
constexpr auto DocFromLine() {
  if constexpr (More.Length() == 0)
    return Line;
  else
    return ConcatTexts(Line, Separator, More);
}

// Codes: the PyArg codes; Line: the signature line after them, which CPython uses as the
// function's name in its argument errors and which opens the doc string; More: the doc string's
// lines after the signature line, joined by Separator (none by default, the doc string then being
// the signature line).
template <FixedText Codes, FixedText Line, FixedText More = "", FixedText Separator = "\r\n">
struct Signature : NamedSignature<Codes, Line, DocFromLine<Line, More, Separator>()> {};

}  // namespace rz::py
