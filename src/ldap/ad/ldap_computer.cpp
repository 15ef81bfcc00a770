// Creating an Active Directory computer account: its entry under a given container, with an
// initial password when one is given.
#include "common/text/ascii.h"
#include "ldap/attribute_flags.h"
#include "ldap/ldap_operations.h"

namespace rz::ldap {

bool LdapOperations::AddComputer(std::string_view parentDN, std::string_view name, std::string& errorMessage,
                                 std::string_view password, bool deleteIfPresent, FlagSet uac) {
  errorMessage.clear();
  std::string filterName;
  if (!LdapEscapeName(name, filterName)) return false;
  if (!exchange_.EnsureConnected("AddComputer")) return false;
  // The directory only takes a password over a connection nobody on the path can read; refuse
  // before it ever leaves this process in the clear.
  if (!password.empty() && !exchange_.Encrypted()) {
    errorMessage = "AddComputer.Add failed: a password needs an encrypted connection";
    return false;
  }
  // The filter and the DN each get the escapes of their own syntax; the stored names are the
  // name itself, so that the account reads back as it was asked for.
  const std::string dn = "CN=" + LdapEscapeDNValue(name) + "," + std::string(TrimAscii(parentDN));
  const std::string account = UpperAscii(name) + "$";
  if (!SearchAttrs({"sAMAccountName"}, "(sAMAccountName=" + UpperAscii(filterName) + "$)", {})) {
    errorMessage = "AddComputer.Search failed: " + exchange_.ResultString();
    return false;
  }
  if (searchResult_->Count() > 0) {
    if (!deleteIfPresent) {
      errorMessage = "Computer is already present";
      return false;
    }
    const std::string present = searchResult_->Item(0).ObjectName();
    if (!Delete(present, false)) {
      errorMessage = "AddComputer.Delete failed: " + exchange_.ResultString();
      return false;
    }
  }
  LdapAttributeList attributes;
  attributes.AddTypeValue(atObjectClass, "computer");
  attributes.AddTypeValue(atCommonName, name);
  attributes.AddTypeValue(atName, name);
  attributes.AddTypeValue(atSamAccountName, account);
  attributes.SetUserAccountControl(uac);
  if (!password.empty()) attributes.AddUnicodePwd(password);
  if (!Add(dn, &attributes)) {
    errorMessage = "AddComputer.Add failed: " + exchange_.ResultString();
    return false;
  }
  return true;
}

}  // namespace rz::ldap
