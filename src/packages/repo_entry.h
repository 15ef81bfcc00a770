// Reading the attributes of an index entry in either form, so that each rule over entries is
// written once for both.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/json_doc.h"
#include "common/values/super_object.h"

namespace rz::packages {

// A missing attribute reads as the empty text.
struct ObjectEntryReader {
  const SuperObjectPtr& entry;
  std::string Text(std::string_view key) const {
    SuperObjectPtr value = entry ? entry->Member(key) : nullptr;
    return value ? value->AsString() : std::string();
  }
  // Text(key) appended to `out`, without a copy of its own. Entries of an index look alike:
  // `hint` is where the member was in the entry before, tried first, and then updated.
  void AppendText(std::string_view key, std::string& out, size_t& hint) const {
    if (!entry) return;
    const std::vector<std::string>& names = entry->MemberNames();
    if (hint >= names.size() || names[hint] != key) {
      // An object never holds a name twice, so the first match is the member.
      hint = std::find(names.begin(), names.end(), key) - names.begin();
      if (hint == names.size()) return;
    }
    entry->Items()[hint]->AppendString(out);
  }
  SuperObjectPtr Value(std::string_view key) const { return entry ? entry->Member(key) : nullptr; }
};

struct DocEntryReader {
  const JsonDoc& entry;
  std::string Text(std::string_view key) const {
    const Variant* value = entry.Find(key);
    return value && !value->IsEmptyOrNull() ? value->ToText() : std::string();
  }
  // A document may hold a name twice and the first one counts: no position is guessed.
  void AppendText(std::string_view key, std::string& out, size_t& /*hint*/) const {
    const Variant* value = entry.Find(key);
    if (!value || value->IsEmptyOrNull()) return;
    if (value->IsText()) out += value->TextValue();
    else out += value->ToText();
  }
  const Variant* Value(std::string_view key) const { return entry.Find(key); }
};

}  // namespace rz::packages
