// The JSON parser beneath both object models: simdjson's DOM, walked into our own values.
#pragma once

#include <string_view>

#include <simdjson.h>

namespace rz {

// Parses `json` with this thread's parser and returns the root element, valid until the next
// parse on this thread. Throws EJsonParseError with the parser's message.
simdjson::dom::element ParseJsonElement(std::string_view json);

// Reads a value whose type the caller has already checked, so that no error can come back.
template <class T>
T Unwrap(simdjson::simdjson_result<T>&& result) {
  T value{};
  simdjson::error_code error = std::move(result).get(value);
  (void)error;
  return value;
}

}  // namespace rz
