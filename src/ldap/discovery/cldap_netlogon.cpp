// The NetLogon ping request and the decoding of its answer, every offset checked against the value.
#include "ldap/discovery/cldap_netlogon.h"

#include <array>
#include <optional>
#include <vector>

#include "common/byte_order.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/discovery/search_entry.h"
#include "ldap/protocol/ldap_filter.h"
#include "ldap/protocol/ldap_filter_text.h"

namespace rz::ldap {
namespace {

constexpr uint32_t kOpcodeAnonymous = 23;
constexpr uint32_t kOpcodeUser = 25;
constexpr size_t kNamesStart = 24;
// A name is at most 255 bytes (RFC 1035), reached through at most this many pointers.
constexpr size_t kMaxNameLength = 255;
constexpr int kMaxPointerJumps = 16;

constexpr std::array<const char*, 11> kFlagNames = {"PDC", "Obsolete", "GC",       "LDAP",           "DS",
                                                    "KDC", "TimeServer", "Closest", "Writable", "GoodTimeServer",
                                                    "NonDomainNC"};

std::string LdapMessage(int32_t messageId, const std::string& protocolOp) {
  return BerElement(ber::kSequence, BerInteger(ber::kInteger, messageId) + protocolOp);
}

std::string BaseObjectSearch(std::string_view filter, const char* attribute) {
  return BuildSearchRequest("", false, filter, {attribute}, LdapSearchScope::BaseObject, LdapSearchAliases::Always, 0,
                            0);
}

// Reads the compressed names (RFC 1035 4.1.4) of one value. A pointer may only lead backward, below
// every offset this name has been read from, so that no answer can make a reader loop.
class NameReader {
 public:
  explicit NameReader(std::string_view value, size_t at) : value_(value), at_(at) {}

  size_t Position() const { return at_; }

  std::optional<std::string> Next() {
    std::string name;
    size_t at = at_, lowest = at_;
    std::optional<size_t> resume;  // where the next name starts, once a pointer was followed
    for (int jumps = 0;;) {
      if (at >= value_.size()) return std::nullopt;
      const uint8_t length = static_cast<uint8_t>(value_[at]);
      if (length == 0) {
        at_ = resume.value_or(at + 1);
        return name;
      }
      if ((length & 0xC0) == 0xC0) {
        const auto pointer = BigEndianAt<uint16_t>(value_, at);
        if (!pointer || ++jumps > kMaxPointerJumps) return std::nullopt;
        const size_t target = *pointer & 0x3FFF;  // the offset below the two flag bits
        if (target >= lowest) return std::nullopt;
        if (!resume) resume = at + 2;
        at = lowest = target;
        continue;
      }
      if (length & 0xC0) return std::nullopt;  // the reserved label kinds
      if (at + 1 + length > value_.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      name.append(value_.substr(at + 1, length));
      if (name.size() > kMaxNameLength) return std::nullopt;
      at += 1 + length;
    }
  }

 private:
  std::string_view value_;
  size_t at_;
};

}  // namespace

std::string CldapNetlogonRequest(int32_t messageId, std::string_view domainName) {
  // NtVer 6 asks for the extended answer; the escapes become the four bytes 06 00 00 00.
  const std::string filter = "(&(DnsDomain=" + LdapValidateName(domainName) + ")(NtVer=\\06\\00\\00\\00))";
  return LdapMessage(messageId, BaseObjectSearch(filter, "NetLogon"));
}

bool DecodeNetlogonValue(std::string_view value, CldapDomainInfo& info) {
  if (value.size() < kNamesStart) return false;
  info.opcode = *LittleEndianAt<uint32_t>(value, 0);
  info.rawFlags = *LittleEndianAt<uint32_t>(value, 4);
  info.logonType = info.opcode == kOpcodeAnonymous ? CldapDomainLogonType::Anonymous
                   : info.opcode == kOpcodeUser    ? CldapDomainLogonType::User
                                                   : CldapDomainLogonType::Unknown;
  // Bit 1 is obsolete and never reported.
  info.flags = static_cast<CldapDomainFlags>(info.rawFlags & 0xFFFD);
  for (size_t i = 0; i < info.guid.size(); ++i) info.guid[i] = static_cast<uint8_t>(value[8 + i]);
  // Both answer kinds carry the same eight names; in the user answer the sixth is the user name.
  NameReader names(value, kNamesStart);
  std::string* const targets[] = {&info.forest,          &info.domain, &info.hostName,   &info.netbiosDomain,
                                  &info.netbiosHostName, &info.unk,    &info.serverSite, &info.clientSite};
  for (std::string* target : targets) {
    auto name = names.Next();
    if (!name) return false;
    *target = std::move(*name);
  }
  info.user = info.logonType == CldapDomainLogonType::User ? info.unk : std::string();
  // A real answer has more after the version (the LM tokens).
  if (value.size() - names.Position() < 5) return false;
  info.ntVersion = *LittleEndianAt<uint32_t>(value, names.Position());
  return true;
}

bool DecodeCldapNetlogonAnswer(std::string_view answer, int32_t messageId, CldapDomainInfo& info) {
  std::vector<std::string> values(1);
  return ExtractSearchEntryAttribute(answer, messageId, {"netlogon"}, values) && DecodeNetlogonValue(values[0], info);
}

std::string CldapHostPingRequest(int32_t messageId) {
  return LdapMessage(messageId, BaseObjectSearch("*", "dnsHostName"));
}

bool IsCldapHostPingAnswer(std::string_view answer, int32_t messageId) {
  std::vector<std::string> values(1);
  return answer.size() > 5 && static_cast<uint8_t>(answer[0]) == ber::kSequence &&
         ExtractSearchEntryAttribute(answer, messageId, {"dnsHostName"}, values);
}

std::string CldapLogonTypeToText(CldapDomainLogonType type) {
  switch (type) {
    case CldapDomainLogonType::User:
      return "User";
    case CldapDomainLogonType::Anonymous:
      return "Anonymous";
    case CldapDomainLogonType::Unknown:
      break;
  }
  return "Unknown";
}

std::string CldapFlagsToText(CldapDomainFlags flags) {
  std::string text;
  for (size_t bit = 0; bit < kFlagNames.size(); ++bit) {
    if (!HasCldapFlag(flags, static_cast<CldapDomainFlag>(bit))) continue;
    if (!text.empty()) text += ',';
    text += kFlagNames[bit];
  }
  return text;
}

}  // namespace rz::ldap
