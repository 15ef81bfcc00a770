// Reading an offline domain-join file or text into the description of the machine, its domain
// and domain controller, and the group policies it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_text.h"
#include "common/windows_ids.h"

namespace rz::djoin {

struct RegistryValue {
  std::string keyPath;
  std::string valueName;
  uint32_t valueType = 0;
  uint32_t dataSize = 0;
  std::string data;
};

struct GroupPolicy {
  std::string source;
  std::vector<RegistryValue> values;
};

// Texts are the UTF-8 forms of the strings as stored, their terminating NUL and padding included
// (TrimAscii with TrimSet::BlanksAndControls takes them off); a lone surrogate keeps its three-byte form (WTF-8), so that each
// text converts back to the very same UTF-16. A later blob of the data overwrites what an earlier
// one set.
struct DJoin {
  std::string machineDomain;
  std::string machineName;
  SecretText machinePassword;
  uint32_t options = 0;
  std::string netbiosDomainName;
  std::string dnsDomainName;
  std::string dnsForestName;
  GuidBytes domainGuid{};
  std::string domainSid;  // binary; empty when the data had none
  std::string dcName;
  std::string dcAddress;
  uint32_t dcAddressType = 0;
  uint32_t dcFlags = 0;
  std::string dcSiteName;
  std::string clientSiteName;
  uint32_t rid = 0;
  std::vector<GroupPolicy> policies;
};

// Files larger than this are not domain-join files (a real one is a few kilobytes).
inline constexpr uint64_t kMaxDJoinFileSize = 16 << 20;

// Each raises an EPelkException that says why the input could not be decoded: the file's own
// error, "... is not a UTF-16 text", "Invalid Base64 ...", or the NDR failure.
// The file is the UTF-16LE text (byte-order mark, NUL unit at its end) that the join tools save.
DJoin ParseDJoinFile(const std::string& fileName);
// With isUtf16 the text is UTF-16LE as a file holds it; otherwise plain Base64.
DJoin ParseDJoinBase64(std::string_view text, bool isUtf16);
DJoin ParseDJoinBinary(std::string_view ndr);

// Description rules of the Python result: a text without the characters below 33 at either end
// (TrimAscii with TrimSet::BlanksAndControls); a GUID in lower case, "" when all its bytes are 0
// or all 0xFF; a SID as "S-1-...", "" when there is none, at most 255 characters.
// A password without its terminating NUL and the padding after it. Nothing else is trimmed: a
// space or control character at either end is part of it.
std::string_view PasswordText(std::string_view text);
std::string DomainGuidText(const GuidBytes& guid);
std::string DomainSidText(std::string_view sid);

}  // namespace rz::djoin
