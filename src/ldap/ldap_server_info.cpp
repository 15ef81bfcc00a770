// What the client reads once of the server it is connected to: the root DSE and the domain
// SID of the default naming context.
#include <algorithm>

#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "ldap/ldap_operations.h"
#include "ldap/readable/readable_values.h"

namespace rz::ldap {
namespace {

// Returns an empty list when the entry lacks the attribute.
std::vector<std::string> AllValues(const LdapResult& entry, std::string_view name) {
  const LdapAttribute* attribute = entry.Find(name);
  return attribute ? attribute->GetAllReadable() : std::vector<std::string>();
}

// Returns an empty text when the entry lacks the attribute.
std::string FirstValue(const LdapResult& entry, std::string_view name) {
  const LdapAttribute* attribute = entry.Find(name);
  return attribute ? attribute->GetReadable(0) : std::string();
}

// Sorting first lets std::unique drop every duplicate, not just neighbours.
std::vector<std::string> SortedUnique(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

// Resetting these makes the next RootDse or DomainSid call read the server again.
void LdapOperations::ForgetServerInfo() {
  rootDse_.reset();
  domainSid_.reset();
  knownObjects_ = {};
  netbiosName_.clear();
}

bool LdapOperations::RetrieveRootDseInfo() {
  if (!exchange_.EnsureConnected("RetrieveRootDseInfo")) return false;
  rootDse_.emplace();  // read once, even when the search fails
  const std::shared_ptr<LdapResult> entry = SearchObject(
      "", "(objectClass=top)",
      {"rootDomainNamingContext", "defaultNamingContext", "namingContexts", "configurationNamingContext",
       "schemaNamingContext", "supportedSASLMechanisms", "supportedControl", "supportedExtension", "vendorName",
       "ldapServiceName"},
      LdapSearchScope::BaseObject);
  // A missing entry leaves the empty DSE in place, and RootDse returns it without retrying.
  if (!entry) return false;
  LdapRootDse& dse = *rootDse_;
  dse.rootDN = FirstValue(*entry, "rootDomainNamingContext");
  dse.defaultDN = FirstValue(*entry, "defaultNamingContext");
  dse.namingContexts = AllValues(*entry, "namingContexts");
  // A server naming exactly one context fills in whichever of the root and default DNs it did not
  // send.
  if (dse.namingContexts.size() == 1) {
    if (dse.rootDN.empty()) dse.rootDN = dse.namingContexts[0];
    if (dse.defaultDN.empty()) dse.defaultDN = dse.namingContexts[0];
  }
  dse.configDN = FirstValue(*entry, "configurationNamingContext");
  dse.schemaDN = FirstValue(*entry, "schemaNamingContext");
  dse.mechanisms = AllValues(*entry, "supportedSASLMechanisms");
  dse.controls = SortedUnique(AllValues(*entry, "supportedControl"));
  dse.extensions = SortedUnique(AllValues(*entry, "supportedExtension"));
  dse.vendorName = FirstValue(*entry, "vendorName");
  dse.serviceName = FirstValue(*entry, "ldapServiceName");
  return true;
}

const LdapRootDse& LdapOperations::RootDse() {
  // If connecting fails, rootDse_ stays unset and the shared empty DSE is returned; the next call
  // tries again.
  if (!rootDse_) RetrieveRootDseInfo();
  static constinit ForkSafeLazy<const LdapRootDse> nothingRead;
  return rootDse_ ? *rootDse_ : nothingRead.Get();
}

bool LdapOperations::Supports(std::string_view mechanism) {
  const std::vector<std::string>& mechanisms = RootDse().mechanisms;
  // Mechanism names are compared without regard to ASCII case.
  return std::any_of(mechanisms.begin(), mechanisms.end(),
                     [mechanism](const std::string& known) { return SameTextAscii(known, mechanism); });
}

std::string LdapOperations::DefaultDN(std::string_view baseDN) {
  return baseDN.empty() ? RootDse().defaultDN : std::string(baseDN);
}

void LdapOperations::ReadDomainEntry() {
  if (!exchange_.EnsureConnected("RetrieveDefaultDNInfo")) return;
  // Set before searching, so a failed search leaves an empty SID that DomainSid returns without
  // another read.
  domainSid_.emplace();
  const std::string defaultDN = DefaultDN();
  const std::shared_ptr<LdapResult> entry =
      SearchObject(defaultDN, "", {"wellKnownObjects", "otherWellKnownObjects", "objectSid"},
                   LdapSearchScope::BaseObject);
  if (!entry) return;
  // Only a domain's SID in its byte form: revision 1, identifier authority 5, first
  // sub-authority 21, four or five sub-authorities.
  const LdapAttribute* sid = entry->Find("objectSid");
  // Only the first value is tested, and a SID that is not a domain SID leaves the text empty.
  if (sid && sid->Count() && IsDomainSid(sid->Values()[0])) *domainSid_ = sid->Values()[0];
  std::vector<std::string> known = AllValues(*entry, "wellKnownObjects");
  const std::vector<std::string> other = AllValues(*entry, "otherWellKnownObjects");
  // Both well-known lists are parsed together as one list.
  known.insert(known.end(), other.begin(), other.end());
  knownObjects_ = ParseWellKnownObjects(known);
}

std::string LdapOperations::DomainSid() {
  if (!domainSid_) ReadDomainEntry();
  // Returns empty when connecting failed, and then the next call tries again.
  return domainSid_ ? *domainSid_ : std::string();
}

}  // namespace rz::ldap
