// The C locale for the C library calls that have no locale-free form.
#include "common/fork_safety.h"
#include "common/text/c_locale.h"

#include <fnmatch.h>
#include <locale.h>
#include <stdlib.h>

namespace rz {
namespace {

// glibc hands out its built-in C locale without allocating it.
locale_t CLocale() noexcept {
  static constinit ForkSafeLazy<const locale_t> locale;
  return locale.Get([] { return newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0)); });
}

// Makes the calling thread use the C locale until the end of the scope; other threads keep theirs.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(uselocale(CLocale())) {}
  ~CLocaleScope() { uselocale(previous_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

}  // namespace

bool MaskMatches(const std::string& mask, const char* name, int flags) {
  CLocaleScope c;
  return fnmatch(mask.c_str(), name, flags) == 0;
}

double LeadingDouble(const char* text) noexcept { return strtod_l(text, nullptr, CLocale()); }

}  // namespace rz
