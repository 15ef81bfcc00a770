// Reading the attributes of an index entry in either form, so that each rule over entries is
// written once for both.
#pragma once

#include <string>
#include <string_view>

#include "common/json_doc.h"
#include "common/super_object.h"

namespace rz {

// A missing attribute reads as the empty text.
struct ObjectEntryReader {
  const SuperObjectPtr& entry;
  std::string Text(std::string_view key) const {
    SuperObjectPtr value = entry ? entry->Member(key) : nullptr;
    return value ? value->AsString() : std::string();
  }
  SuperObjectPtr Value(std::string_view key) const { return entry ? entry->Member(key) : nullptr; }
};

struct DocEntryReader {
  const JsonDoc& entry;
  std::string Text(std::string_view key) const {
    const Variant* value = entry.Find(key);
    return value && !value->IsEmptyOrNull() ? value->ToText() : std::string();
  }
  const Variant* Value(std::string_view key) const { return entry.Find(key); }
};

}  // namespace rz
