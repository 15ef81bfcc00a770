// The few C library calls that read text through the locale, answered as under the C locale:
// Python sets LC_CTYPE from the environment, and a host program may set the rest, yet masks and
// numbers in files and protocols mean the same on every machine.
#pragma once

#include <fnmatch.h>  // the FNM_ flags of MaskMatches

#include <string>

namespace rz {

// fnmatch(mask, name, flags) as under the C locale: names are bytes (one that is not UTF-8
// still matches "*"), FNM_CASEFOLD folds ASCII letters only, and a range is a range of bytes.
bool MaskMatches(const std::string& mask, const char* name, int flags = 0);
inline bool MaskMatches(const std::string& mask, const std::string& name, int flags = 0) {
  return MaskMatches(mask, name.c_str(), flags);
}

// strtod with "." as the decimal point: the longest number at the start of `text` (after blanks),
// 0 when there is none.
double LeadingDouble(const char* text) noexcept;

}  // namespace rz
