// The text layers of a domain-join file (UTF-16, Base64), then the NDR tree copied out.
#include "djoin/djoin_reader.h"

#include <algorithm>
#include <optional>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/utf16.h"
#include "djoin/djoin_structures.h"

namespace rz::djoin {
namespace {

// Every code unit is kept, a lone surrogate too: a machine password is drawn from all UTF-16
// code units and must convert back to exactly the units the domain controller stored.
template <class Text>
void CopyText(const NdrText& source, Text& target) {
  target.clear();
  AppendUtf8FromUtf16Le(source.Bytes(), target, LoneSurrogate::Keep);
}

void CopyWin7Blob(const OdjWin7Blob& blob, DJoin& target) {
  CopyText(blob.domain, target.machineDomain);
  CopyText(blob.machineName, target.machineName);
  target.machinePassword.Wipe();
  CopyText(blob.machinePassword, target.machinePassword.mutable_str());
  target.options = blob.options;
  const OdjDnsDomainInfo& domain = blob.dnsDomainInfo;
  CopyText(domain.name.text, target.netbiosDomainName);
  CopyText(domain.dnsDomainName.text, target.dnsDomainName);
  CopyText(domain.dnsForestName.text, target.dnsForestName);
  target.domainGuid = domain.domainGuid;
  target.domainSid.assign(reinterpret_cast<const char*>(domain.sid.data()), domain.sid.size());
  const OdjDcInfo& dc = blob.dcInfo;
  CopyText(dc.dcName, target.dcName);
  CopyText(dc.dcAddress, target.dcAddress);
  target.dcAddressType = dc.dcAddressType;
  target.dcFlags = dc.flags;
  CopyText(dc.dcSiteName, target.dcSiteName);
  CopyText(dc.clientSiteName, target.clientSiteName);
}

void CopyPolicies(const OpPolicyPart& part, DJoin& target) {
  target.policies.clear();
  for (const OpPolicyElementList& list : part.items) {
    GroupPolicy& policy = target.policies.emplace_back();
    CopyText(list.source, policy.source);
    for (const OpPolicyElement& element : list.elements) {
      RegistryValue& value = policy.values.emplace_back();
      CopyText(element.keyPath, value.keyPath);
      CopyText(element.valueName, value.valueName);
      value.valueType = element.valueType;
      value.dataSize = static_cast<uint32_t>(element.valueData.size());
      value.data.assign(reinterpret_cast<const char*>(element.valueData.data()), element.valueData.size());
    }
  }
}

// Only what was decoded is copied: a count stored in a structure that disagrees with its array,
// or a null pointer, adds nothing.
void CopyPackage(const OpPackage& package, DJoin& target) {
  if (!package.partCollection.value) return;
  for (const OpPackagePart& part : package.partCollection.value->items) {
    if (part.partType == kPartTypeJoinProv3 && part.joinProv3.value) {
      target.rid = part.joinProv3.value->rid;
    } else if (part.partType == kPartTypePolicy && part.policy.value) {
      CopyPolicies(*part.policy.value, target);
    }
  }
}

}  // namespace

DJoin ParseDJoinBinary(std::string_view ndr) {
  MemoryContext memory;  // wiped and freed on every path
  NdrReader reader({reinterpret_cast<const uint8_t*>(ndr.data()), ndr.size()}, memory);
  DJoin result;
  const OdjProvisionData* data = UnpackProvisionData(reader);
  if (!data) return result;
  for (const OdjBlob& blob : data->blobs) {
    if (blob.win7Blob) CopyWin7Blob(*blob.win7Blob, result);
    if (blob.package.value) CopyPackage(*blob.package.value, result);
  }
  return result;
}

DJoin ParseDJoinBase64(std::string_view text, bool isUtf16) {
  SecretText convertedText;
  std::string& converted = convertedText.mutable_str();
  if (isUtf16) {
    if (text.size() < 2 || static_cast<uint8_t>(text[0]) != 0xFF || static_cast<uint8_t>(text[1]) != 0xFE)
      throw EPelkException("Domain-join data is not a UTF-16 text: no byte-order mark");
    if (text.size() % 2 != 0) throw EPelkException("Domain-join data is not a UTF-16 text: odd length");
    std::string_view units = text.substr(2);
    // The join tools end the text with a NUL unit; a text without it keeps its last character.
    if (units.size() >= 2 && units[units.size() - 2] == 0 && units[units.size() - 1] == 0)
      units.remove_suffix(2);
    converted.reserve(units.size() / 2);
    AppendUtf8FromUtf16Le(units, converted);
    text = converted;
  }
  std::optional<std::string> decoded = Base64DecodeStrict(text);
  if (!decoded) throw EPelkException("Invalid Base64 in domain-join data");
  SecretText ndr(std::move(*decoded));
  return ParseDJoinBinary(ndr.str());
}

DJoin ParseDJoinFile(const std::string& fileName) {
  SecretText content(FileToString(fileName, kMaxDJoinFileSize));
  return ParseDJoinBase64(content.str(), true);
}

std::string_view PasswordText(std::string_view text) { return text.substr(0, text.find('\0')); }

std::string DomainGuidText(const GuidBytes& guid) {
  return IsUnsetGuid(guid) ? std::string() : GuidToText(guid, GuidStyle::Lower);
}

std::string DomainSidText(std::string_view sid) {
  std::string text = LenientSidToText(sid);
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace rz::djoin
