// The list of texts the helpers pass around, and the list methods on one held by reference.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rz {

using StringArray = std::vector<std::string>;

// The list methods, on a list held by reference and changed in place.
class StringArrayHelper {
 public:
  explicit StringArrayHelper(StringArray& items) : items_(items) {}
  bool Add(const std::string& text, bool unique = false, const StringArray& exclude = {});
  bool Contains(std::string_view text) const;
  int IndexOf(std::string_view text) const;
  bool Remove(std::string_view text, bool all = false);
  StringArray& RemoveAll(const StringArray& values);
  StringArray& RemoveValues(const StringArray& values = {""});
  StringArray Intersect(const StringArray& other) const;
  std::string Join(std::string_view separator) const;
  void AddUnique(const StringArray& values);

 private:
  StringArray& items_;
};

}  // namespace rz
