// Small JSON writing and reading helpers for records of plain fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// The JSON string literal of UTF-8 text (quotes included; control characters escaped).
std::string JsonQuote(std::string_view text);

// Writes one compact JSON object, members in the order they are added.
class JsonObjectWriter {
 public:
  JsonObjectWriter& Add(std::string_view key, std::string_view value);
  JsonObjectWriter& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  JsonObjectWriter& Add(std::string_view key, const std::string& value) { return Add(key, std::string_view(value)); }
  JsonObjectWriter& Add(std::string_view key, int64_t value);
  JsonObjectWriter& Add(std::string_view key, int32_t value) { return Add(key, int64_t{value}); }
  JsonObjectWriter& Add(std::string_view key, uint32_t value) { return Add(key, int64_t{value}); }
  JsonObjectWriter& Add(std::string_view key, double value);
  JsonObjectWriter& Add(std::string_view key, bool value);
  JsonObjectWriter& Add(std::string_view key, const std::vector<std::string>& values);
  JsonObjectWriter& AddRaw(std::string_view key, std::string_view json);
  std::string Text() const { return text_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string text_ = "{";
};

}  // namespace rz
