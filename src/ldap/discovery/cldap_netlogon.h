// The connectionless LDAP "NetLogon" ping of Active Directory: the request datagram, and the
// decoding of a domain controller's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/windows_ids.h"

namespace rz::ldap {

enum class CldapDomainLogonType : uint8_t { Unknown, User, Anonymous };

// One bit per flag, bit 0 first.
enum class CldapDomainFlag : uint8_t {
  PDC,
  Obsolete,
  GC,
  LDAP,
  DS,
  KDC,
  TimeServer,
  Closest,
  Writable,
  GoodTimeServer,
  NonDomainNC
};
// The set of CldapDomainFlag, bit i for the flag of ordinal i (bits above the named ones kept).
using CldapDomainFlags = uint16_t;

constexpr bool HasCldapFlag(CldapDomainFlags flags, CldapDomainFlag flag) {
  return (flags >> static_cast<unsigned>(flag)) & 1U;
}

// A domain controller's view of its domain, as its NetLogon answer gives it.
struct CldapDomainInfo {
  uint32_t opcode = 0;
  uint32_t rawFlags = 0;
  uint32_t ntVersion = 0;
  CldapDomainLogonType logonType = CldapDomainLogonType::Unknown;
  CldapDomainFlags flags = 0;
  GuidBytes guid{};
  std::string forest;
  std::string domain;
  std::string hostName;
  std::string netbiosDomain;
  std::string netbiosHostName;
  std::string unk;
  std::string user;
  std::string ip;  // the address the answer came from
  std::string serverSite;
  std::string clientSite;
};

// The LDAPMessage datagram of a NetLogon ping for `domainName`; ELdap "Invalid input name: %"
// for an empty name or one holding "*" or "\".
std::string CldapNetlogonRequest(int32_t messageId, std::string_view domainName);

// Decodes a whole answer datagram (an entry of message `messageId` holding "netlogon") into
// `info` (all but `ip`); false, with `info` in an unspecified state, for anything else.
bool DecodeCldapNetlogonAnswer(std::string_view answer, int32_t messageId, CldapDomainInfo& info);
// Decodes the NetLogon value alone.
bool DecodeNetlogonValue(std::string_view value, CldapDomainInfo& info);

// The light ping that orders controllers by how fast they answer, and the check of its answer.
std::string CldapHostPingRequest(int32_t messageId);
bool IsCldapHostPingAnswer(std::string_view answer, int32_t messageId);

// "Unknown", "User" or "Anonymous".
std::string CldapLogonTypeToText(CldapDomainLogonType type);
// The names of the set flags, in bit order, joined by "," (empty when none).
std::string CldapFlagsToText(CldapDomainFlags flags);

}  // namespace rz::ldap
