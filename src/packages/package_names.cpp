// Package file and sources folder names built from the control attributes, and the MD5 part a
// file name can carry.
#include <algorithm>

#include "common/text/ascii.h"
#include "common/text/names.h"
#include "common/text/text_shape.h"
#include "crypto/digest.h"
#include "packages/package.h"

namespace rz::packages {
namespace {

std::string JoinDash(const std::vector<std::string>& items) { return JoinTexts(items, "-"); }

// Joins with '_' and skips empty parts and the value "all". Example: {tool, 1.0, all, "", windows}
// gives tool_1.0_windows.
std::string JoinWithoutEmptyOrAll(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (part.empty() || part == "all") continue;
    if (!text.empty()) text += '_';
    text += part;
  }
  return text;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// Only ASCII letters, digits and - . _ ~ pass, and an empty name passes too.
bool IsUrlSafeName(std::string_view name) {
  for (char c : name) {
    bool safe = IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!safe) return false;
  }
  return true;
}

bool PelkPackage::HasUrlSafePackageName() const { return IsUrlSafeName(GetPackage()); }

// The host, group and unit sections skip the check that the package, version and architecture
// attributes are present, but the values read for them must still be non-empty.
std::string PelkPackage::MakePackageFilename(bool withMd5sum) const {
  std::string section = GetSection();
  std::string package = GetPackage();
  bool exempt = section == "host" || section == "group" || section == "unit";
  if ((!exempt && !HasAttributes({"package", "version", "architecture"})) || package.empty() || GetVersion().empty() ||
      GetArchitecture().empty())
    throw EPelkException("Not enough information to build the package filename for " + AsPackageRequest());
  // A name with characters outside the URL-safe set is replaced by its MD5 hex.
  std::string name = HasUrlSafePackageName() ? package : crypto::Md5Hex(package);
  std::string md5 = withMd5sum ? GetMd5sum() : std::string();
  std::vector<std::string> parts = {name};
  // For a host, the file name is the package name alone, before ".pelk" is added.
  if (section != "host") {
    parts.push_back(GetVersion());
    std::string lowerName = LowerAscii(name);
    std::string targetOs = GetTargetOs();
    // A name ending in -pelkupgrade (ASCII case ignored) that targets windows leaves out
    // architecture, tags and OS versions.
    if (EndsWith(lowerName, "-pelkupgrade") && targetOs == "windows") {
      parts.insert(parts.end(), {targetOs, GetMaturity(), JoinDash(GetLocale()), md5});
    } else {
      std::vector<std::string> tags = GetTags();
      bool isTag = false;
      for (const std::string& tag : tags) isTag = isTag || tag == targetOs;
      const bool plainOs = std::all_of(targetOs.begin(), targetOs.end(), IsAsciiAlnum);
      // The target OS is kept as written when it is one of the tags or consists only of letters
      // and digits (an empty value counts as such). Otherwise its MD5 hex is used.
      std::string osPart = !isTag && !plainOs ? crypto::Md5Hex(targetOs) : targetOs;
      parts.insert(parts.end(), {JoinDash(GetArchitecture()), JoinDash(tags), osPart, GetMinOsVersion(),
                                 GetMaxOsVersion(), GetMaturity(), JoinDash(GetLocale()), md5});
    }
  }
  // Empty parts and "all" are dropped by the join. ".pelk" is appended and the whole name is then
  // sanitized.
  return SanitizeFileName(JoinWithoutEmptyOrAll(parts) + ".pelk");
}

std::string PelkPackage::MakePackageDirName() const {
  std::string package = GetPackage();
  if (package.empty()) throw EPelkException("Not enough information to build the package directory for " + package);
  // Each text part is trimmed of blanks and control characters before the join, and "-pelk" is
  // appended before MakeValidPackageName shapes the result.
  std::vector<std::string> parts = {std::string(TrimAscii(package, TrimSet::BlanksAndControls)),
                                    std::string(TrimAscii(GetVersion(), TrimSet::BlanksAndControls)),
                                    JoinDash(GetArchitecture()),
                                    std::string(TrimAscii(GetTargetOs(), TrimSet::BlanksAndControls)),
                                    std::string(TrimAscii(GetMinOsVersion(), TrimSet::BlanksAndControls)),
                                    std::string(TrimAscii(GetMaxOsVersion(), TrimSet::BlanksAndControls)),
                                    std::string(TrimAscii(GetMaturity(), TrimSet::BlanksAndControls)),
                                    JoinDash(GetLocale())};
  return MakeValidPackageName(JoinWithoutEmptyOrAll(parts) + "-pelk");
}

// The MD5 is the 32 characters between a '_' and the ".pelk" ending, so the '_' sits 38 characters
// from the end (1 + 32 + 5). Example: for a name ending "_" + 32 characters + ".pelk", the digest
// starts 37 characters from the end. Any other name gives an empty string.
std::string Md5FromPackageFilename(std::string_view fileName) {
  if (fileName.size() < 38 || !EndsWith(fileName, ".pelk") || fileName[fileName.size() - 38] != '_')
    return std::string();
  return std::string(fileName.substr(fileName.size() - 37, 32));
}

}  // namespace rz::packages
