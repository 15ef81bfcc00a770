// The JSON parser beneath every reader of JSON text (documents, superobject values, Python
// objects): simdjson's DOM, walked once by one walker into whichever values a builder makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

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
// a conversion, say) gets a parser of its own, so the values of the outer one stay valid. The
// parsers are kept per thread and per nesting depth, so that parsing maps no memory once warm.
class ParsedJson {
 public:
  // Throws EJsonParseError with the parser's message.
  explicit ParsedJson(std::string_view json);
  ~ParsedJson();
  ParsedJson(const ParsedJson&) = delete;
  ParsedJson& operator=(const ParsedJson&) = delete;

  simdjson::dom::element Root() const noexcept { return root_; }

 private:
  simdjson::dom::element root_;
  size_t* depth_;  // this thread's nesting depth, found once (a lookup of thread storage costs)
};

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

// Walks a parsed value depth first into the values `builder` makes. The builder gives:
//   Value Null(); Value Boolean(bool); Value Integer(int64_t); Value Double(double);
//   Value String(std::string_view);
//   Array BeginArray(size_t count); void AddItem(Array&, size_t index, Value&&); Value EndArray(Array&&);
//   Object BeginObject(size_t count); void AddMember(Object&, std::string_view name, Value&&);
//   Value EndObject(Object&&).
// Every reader of JSON text goes through here, so the rules of what a JSON value becomes live in
// one place: integers within 64 bits signed stay integers, larger ones become doubles.
// The parser bounds the nesting depth, and with it this recursion.
template <class Builder>
auto WalkJson(simdjson::dom::element value, Builder& builder) -> decltype(builder.Null()) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array array = Unwrap(value.get_array());
      auto built = builder.BeginArray(ExactCount(array));
      size_t index = 0;
      for (simdjson::dom::element item : array) builder.AddItem(built, index++, WalkJson(item, builder));
      return builder.EndArray(std::move(built));
    }
    case element_type::OBJECT: {
      simdjson::dom::object object = Unwrap(value.get_object());
      auto built = builder.BeginObject(ExactCount(object));
      for (simdjson::dom::key_value_pair member : object)
        builder.AddMember(built, member.key, WalkJson(member.value, builder));
      return builder.EndObject(std::move(built));
    }
    case element_type::INT64:
      return builder.Integer(Unwrap(value.get_int64()));
    case element_type::UINT64:
      // Above the signed 64-bit range: kept as a number, with a double's precision.
      return builder.Double(static_cast<double>(Unwrap(value.get_uint64())));
    case element_type::DOUBLE:
      return builder.Double(Unwrap(value.get_double()));
    case element_type::STRING:
      return builder.String(Unwrap(value.get_string()));
    case element_type::BOOL:
      return builder.Boolean(Unwrap(value.get_bool()));
    case element_type::NULL_VALUE:
      break;
  }
  return builder.Null();
}

}  // namespace rz
