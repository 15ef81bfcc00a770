// The JSON parser beneath every reader of JSON text (documents, superobject values, Python
// objects): simdjson's DOM, walked once by one walker into whichever values a builder makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace rz {

// Reads a value whose type the caller has already checked, so that no error can come back.
template <class T>
T Unwrap(simdjson::simdjson_result<T>&& result) {
  T value{};
  simdjson::error_code error = std::move(result).get(value);
  (void)error;
  return value;
}

// Parsed JSON text, readable for as long as this object lives. Parses nest: one made while
// another is still being read on the same thread (a finaliser that parses JSON in the middle of
// a conversion, say) gets a parser of its own, so that the values of the outer one stay valid.
// The parsers are kept per thread and per nesting depth, so that parsing maps no memory once warm.
//
// Numbers beyond what the parser reads (integers past 64 bits, decimals past a double's range)
// do not fail the text: it is parsed again with each of them written as a string, whose place
// among the strings read as values, in document order, is kept in OutsizeNumbers().
class ParsedJson {
 public:
  // Throws EJsonParseError with the parser's message.
  explicit ParsedJson(std::string_view json);
  ~ParsedJson();
  ParsedJson(const ParsedJson&) = delete;
  ParsedJson& operator=(const ParsedJson&) = delete;

  simdjson::dom::element Root() const noexcept { return root_; }
  // Ascending places, among the string values in document order, of the outsize numbers.
  const std::vector<size_t>& OutsizeNumbers() const noexcept { return outsize_; }

 private:
  simdjson::dom::element root_;
  std::vector<size_t> outsize_;
  size_t* depth_;  // this thread's nesting depth, found once (a lookup of thread storage costs)
};

// The nearest double to a number's text: an infinity past the double range, a zero below it.
double OutsizeNumberToDouble(std::string_view number) noexcept;
// Whether a number's text has neither a fraction nor an exponent.
bool IsIntegerText(std::string_view number) noexcept;

// The number of items of an array or members of an object. The parser's own count saturates at
// 2^24 - 1; from there on they are counted one by one.
template <class Container>
size_t ExactCount(Container container) noexcept {
  constexpr size_t kSaturated = 0xFFFFFF;
  size_t count = container.size();
  if (count < kSaturated) return count;
  count = 0;
  for (auto it = container.begin(); it != container.end(); ++it) ++count;
  return count;
}

// Walks parsed JSON depth first into the values `builder` makes. The builder gives:
//   Value Null(); Value Boolean(bool); Value Integer(int64_t); Value Unsigned(uint64_t);
//   Value Double(double); Value OutsizeNumber(std::string_view text); Value String(std::string_view);
//   Array BeginArray(size_t count); void AddItem(Array&, size_t index, Value&&); Value EndArray(Array&&);
//   Object BeginObject(size_t count); void AddMember(Object&, std::string_view name, Value&&);
//   Value EndObject(Object&&).
// Every reader of JSON text goes through here, so the rules of what a JSON value becomes live in
// one place: integers within 64 bits signed stay integers; unsigned 64-bit integers and the
// numbers the parser cannot hold come with their own calls, for each builder to keep them as
// closely as its values can. The parser bounds the nesting depth, and with it this recursion.
template <class Builder>
class JsonWalker {
 public:
  using Value = decltype(std::declval<Builder&>().Null());

  JsonWalker(const ParsedJson& parsed, Builder& builder)
      : builder_(builder),
        nextOutsize_(parsed.OutsizeNumbers().data()),
        endOutsize_(parsed.OutsizeNumbers().data() + parsed.OutsizeNumbers().size()) {}

  Value Walk(simdjson::dom::element value) {
    using simdjson::dom::element_type;
    switch (value.type()) {
      case element_type::ARRAY: {
        simdjson::dom::array array = Unwrap(value.get_array());
        auto built = builder_.BeginArray(ExactCount(array));
        size_t index = 0;
        for (simdjson::dom::element item : array) builder_.AddItem(built, index++, Walk(item));
        return builder_.EndArray(std::move(built));
      }
      case element_type::OBJECT: {
        simdjson::dom::object object = Unwrap(value.get_object());
        auto built = builder_.BeginObject(ExactCount(object));
        for (simdjson::dom::key_value_pair member : object) builder_.AddMember(built, member.key, Walk(member.value));
        return builder_.EndObject(std::move(built));
      }
      case element_type::INT64:
        return builder_.Integer(Unwrap(value.get_int64()));
      case element_type::UINT64:
        return builder_.Unsigned(Unwrap(value.get_uint64()));
      case element_type::DOUBLE:
        return builder_.Double(Unwrap(value.get_double()));
      case element_type::STRING: {
        std::string_view text = Unwrap(value.get_string());
        if (nextOutsize_ != endOutsize_ && strings_++ == *nextOutsize_) {
          ++nextOutsize_;
          return builder_.OutsizeNumber(text);
        }
        return builder_.String(text);
      }
      case element_type::BOOL:
        return builder_.Boolean(Unwrap(value.get_bool()));
      case element_type::NULL_VALUE:
        break;
    }
    return builder_.Null();
  }

 private:
  Builder& builder_;
  const size_t* nextOutsize_;
  const size_t* endOutsize_;
  size_t strings_ = 0;  // string values met, counted while outsize numbers remain
};

template <class Builder>
auto WalkJson(const ParsedJson& parsed, Builder& builder) {
  return JsonWalker<Builder>(parsed, builder).Walk(parsed.Root());
}

}  // namespace rz
