// Dotted version texts compared member by member.
#include "common/text/version_compare.h"

#include <cstdint>
#include <optional>
#include <string>

#include "common/text/text_numbers.h"
#include "common/text/text_shape.h"

namespace rz {
namespace {

// Turns any compare() result into -1, 0 or 1, so textual and numeric members give results of the
// same range.
int Sign(int64_t value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

}  // namespace

// When both sides parse as integers they compare as numbers ("10" is above "9"); otherwise they
// compare byte-wise ("1a" is below "1b").
int CompareVersionMember(std::string_view a, std::string_view b) {
  std::optional<int64_t> x = ParseInt64(a), y = ParseInt64(b);
  if (x && y) return *x < *y ? -1 : *x > *y ? 1 : 0;
  return Sign(a.compare(b));
}

// Each version is split at its first "-" into a dotted main part and a build. A member missing on
// one side, or an empty member, reads as "0", so "1.2" equals "1.2.0" and "1.2" is below "1.2.3".
// A `membersCount` of 1 or more stops after that many members.
int CompareVersion(std::string_view v1, std::string_view v2, int membersCount, bool compareBuild) {
  std::string main1(v1), main2(v2);
  std::string build1 = main1, build2 = main2;
  main1 = StrToken(build1, "-");
  main2 = StrToken(build2, "-");
  int result = 0;
  for (int member = 1;; ++member) {
    if (main1.empty() && main2.empty()) break;
    std::string a = StrToken(main1, "."), b = StrToken(main2, ".");
    result = CompareVersionMember(a.empty() ? "0" : a, b.empty() ? "0" : b);
    if (result != 0 || (membersCount >= 1 && member >= membersCount)) break;
  }
  // The builds are compared only when both parse as integers: "1.2-5" is below "1.2-10", and a
  // build that does not parse leaves the result at 0.
  if (compareBuild && result == 0 && (!build1.empty() || !build2.empty())) {
    std::optional<int64_t> x = ParseInt64(build1.empty() ? "0" : build1);
    std::optional<int64_t> y = ParseInt64(build2.empty() ? "0" : build2);
    if (x && y) result = *x < *y ? -1 : *x > *y ? 1 : 0;
  }
  return result;
}

}  // namespace rz
