// The list of texts the helpers pass around, and the list methods on one held by reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/ascii.h"

namespace rz {

using StringArray = std::vector<std::string>;

// Whether SplitText keeps the empty pieces.
enum class SplitEmpty { Keep, Drop };

// The pieces of `text` between the `separator`s, kept as written: "a,,b" gives "a", "" and "b", and
// an empty text one empty piece. With `trim` every piece loses that set around it first; with
// SplitEmpty::Drop the pieces left empty are dropped, so an empty text gives none.
StringArray SplitText(std::string_view text, char separator, SplitEmpty empty = SplitEmpty::Keep,
                      std::optional<TrimSet> trim = std::nullopt);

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
