// Reading the answers of searches and extended operations: entries and references into the
// client's result types, the paging cookie and the extended response's name and value. Every
// length is checked against what was received; nothing here raises.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/ldap_operation_budget.h"
#include "ldap/results/ldap_result.h"

namespace rz::ldap {

// Appends the entry of one SearchResultEntry (the protocolOp's contents) to `results`, its name
// as received; false, with nothing appended, when the name does not read.
bool DecodeSearchEntry(std::string_view contents, LdapResultList& results);
// Appends the URIs of one SearchResultReference (the protocolOp's contents), `most` of them at
// the most.
void DecodeSearchReference(std::string_view contents, std::vector<std::string>& referrals,
                           size_t most = kMaxReferences);
// The cookie of the paged-results control when it is the first response control; `afterResult`
// is what follows the LDAPResult of a SearchResultDone. Nothing when there is no such control.
std::optional<std::string> PagedResultsCookie(std::string_view afterResult);

struct LdapExtendedResponse {
  std::optional<std::string> name;
  std::optional<std::string> value;
};
// The responseName (0x8A) and responseValue (0x8B) among what follows the LDAPResult of an
// ExtendedResponse; other elements are skipped.
LdapExtendedResponse DecodeExtendedResponse(std::string_view afterResult);

}  // namespace rz::ldap
