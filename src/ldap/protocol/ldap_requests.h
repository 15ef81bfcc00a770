// The protocol elements of the LDAP requests that read and change the directory, and the controls
// a search carries. Each function returns the protocolOp element (or the controls element); the
// message layer wraps it with the message id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_text.h"
#include "ldap/results/ldap_attribute.h"

namespace rz::ldap {

inline constexpr char kPagedResultsOid[] = "1.2.840.113556.1.4.319";
inline constexpr char kSdFlagsOid[] = "1.2.840.113556.1.4.801";
inline constexpr char kPasswordModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";

// The security-descriptor parts a search asks for, as bits of the flags control.
enum LdapSearchSDFlag : uint8_t {
  lsfOwnerSecurityInformation,
  lsfGroupSecurityInformation,
  lsfDaclSecurityInformation,
  lsfSaclSecurityInformation
};
using LdapSearchSDFlags = uint8_t;  // bit n stands for the flag of ordinal n

// The controls [0] element of a SearchRequest: paged results when pageSize is above 0, then the
// security-descriptor flags when any is set; both non-critical, so that a server without them
// still answers. Empty when there is neither. With endPaging the paged-results control asks for
// no entries with the cookie, which ends the paged search the cookie belongs to.
std::string SearchControls(int32_t pageSize, std::string_view cookie, LdapSearchSDFlags sdFlags,
                           bool endPaging = false);

// AddRequest: every attribute with at least one value, in list order.
std::string BuildAddRequest(std::string_view dn, const LdapAttributeList& attributes);
// ModifyRequest from changes already encoded (ModifyOpEncode).
std::string BuildModifyRequest(std::string_view dn, const std::vector<std::string>& changes);
// ModifyDNRequest; newSuperior goes out only when not empty.
std::string BuildModifyDNRequest(std::string_view dn, std::string_view newRdn, std::string_view newSuperior,
                                 bool deleteOldRdn);
std::string BuildDeleteRequest(std::string_view dn);
std::string BuildCompareRequest(std::string_view dn, std::string_view attribute, std::string_view value);
// ExtendedRequest; the value goes out only when not empty.
std::string BuildExtendedRequest(std::string_view oid, std::string_view value);

// The RFC 3062 request value; each part only when not empty.
SecretText PasswordModifyValue(std::string_view userDn, std::string_view oldPassword, std::string_view newPassword);
// The two changes an Active Directory password change is made of: the old unicodePwd value
// deleted, the new one added.
SecretText UnicodePwdChangeRequest(std::string_view dn, std::string_view oldPassword, std::string_view newPassword);

}  // namespace rz::ldap
