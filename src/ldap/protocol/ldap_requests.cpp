// The protocol elements of the LDAP requests that read and change the directory.
#include "ldap/protocol/ldap_requests.h"

#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_values.h"

namespace rz::ldap {
namespace {

constexpr uint8_t kAddRequest = 0x68;
constexpr uint8_t kModifyRequest = 0x66;
constexpr uint8_t kModifyDNRequest = 0x6C;
constexpr uint8_t kDelRequest = 0x4A;
constexpr uint8_t kCompareRequest = 0x6E;
constexpr uint8_t kExtendedRequest = 0x77;

// Builds one Control SEQUENCE: the OID, the criticality always written out as FALSE, and the value
// as an OCTET STRING that holds its own BER encoding.
std::string Control(std::string_view oid, std::string_view value) {
  std::string content = BerElement(ber::kOctetString, oid);
  content += BerBoolean(false);
  AppendBer(content, ber::kOctetString, value);
  return BerElement(ber::kSequence, content);
}

}  // namespace

std::string SearchControls(int32_t pageSize, std::string_view cookie, LdapSearchSDFlags sdFlags, bool endPaging) {
  std::string controls;
  // endPaging alone is enough to send the control. The size then goes out as 0 while the cookie
  // still names the search. So pageSize 0 with endPaging sends the control, and pageSize 0 without
  // it sends none.
  if (pageSize > 0 || endPaging) {
    std::string value = BerInteger(ber::kInteger, endPaging ? 0 : pageSize);
    AppendBer(value, ber::kOctetString, cookie);
    controls += Control(kPagedResultsOid, BerElement(ber::kSequence, value));
  }
  if (sdFlags != 0)
    controls += Control(kSdFlagsOid, BerElement(ber::kSequence, BerInteger(ber::kInteger, sdFlags)));
  // With neither control the result is empty rather than an empty [0] element. 0xA0 is context tag
  // 0, constructed.
  return controls.empty() ? controls : BerElement(0xA0, controls);
}

std::string BuildAddRequest(std::string_view dn, const LdapAttributeList& attributes) {
  std::string list;
  // Each attribute encodes itself as a PartialAttribute SEQUENCE, and the list keeps its order.
  for (int i = 0; i < attributes.Count(); ++i) list += attributes.Item(i).ExportToAsnSeq();
  std::string content = BerElement(ber::kOctetString, dn);
  AppendBer(content, ber::kSequence, list);
  return BerElement(kAddRequest, content);
}

std::string BuildModifyRequest(std::string_view dn, const std::vector<std::string>& changes) {
  std::string list;
  // The changes are concatenated as they are, so each one must already be a complete change
  // SEQUENCE.
  for (const std::string& change : changes) list += change;
  std::string content = BerElement(ber::kOctetString, dn);
  AppendBer(content, ber::kSequence, list);
  return BerElement(kModifyRequest, content);
}

std::string BuildModifyDNRequest(std::string_view dn, std::string_view newRdn, std::string_view newSuperior,
                                 bool deleteOldRdn) {
  std::string content = BerElement(ber::kOctetString, dn);
  AppendBer(content, ber::kOctetString, newRdn);
  content += BerBoolean(deleteOldRdn);
  // 0x80 is context tag 0, primitive, which carries the optional newSuperior field.
  if (!newSuperior.empty()) AppendBer(content, 0x80, newSuperior);
  return BerElement(kModifyDNRequest, content);
}

std::string BuildDeleteRequest(std::string_view dn) { return BerElement(kDelRequest, dn); }

// The attribute and the value form an AttributeValueAssertion: two OCTET STRINGs inside a SEQUENCE
// that follows the DN.
std::string BuildCompareRequest(std::string_view dn, std::string_view attribute, std::string_view value) {
  std::string assertion = BerElement(ber::kOctetString, attribute);
  AppendBer(assertion, ber::kOctetString, value);
  std::string content = BerElement(ber::kOctetString, dn);
  AppendBer(content, ber::kSequence, assertion);
  return BerElement(kCompareRequest, content);
}

std::string BuildExtendedRequest(std::string_view oid, std::string_view value) {
  // requestName goes out as [0] (0x80) and requestValue as [1] (0x81), both primitive.
  std::string content = BerElement(0x80, oid);
  if (!value.empty()) AppendBer(content, 0x81, value);
  return BerElement(kExtendedRequest, content);
}

SecretText PasswordModifyValue(std::string_view userDn, std::string_view oldPassword, std::string_view newPassword) {
  SecretText parts;
  std::string& content = parts.mutable_str();
  // The 16 spare bytes leave room for the tag and length bytes of the three parts.
  content.reserve(userDn.size() + oldPassword.size() + newPassword.size() + 16);  // no copy left behind
  // Tags [0], [1] and [2] hold userIdentity, oldPasswd and newPasswd. An empty argument leaves its
  // field out, so three empty arguments give an empty SEQUENCE.
  if (!userDn.empty()) AppendBer(content, 0x80, userDn);
  if (!oldPassword.empty()) AppendBer(content, 0x81, oldPassword);
  if (!newPassword.empty()) AppendBer(content, 0x82, newPassword);
  // The outer SEQUENCE is appended into a second SecretText, reserved for the content plus its
  // header, instead of using BerElement, whose result is a plain std::string.
  SecretText value;
  value.mutable_str().reserve(content.size() + 6);
  AppendBer(value.mutable_str(), ber::kSequence, content);
  return value;
}

SecretText UnicodePwdChangeRequest(std::string_view dn, std::string_view oldPassword, std::string_view newPassword) {
  // Both values and every intermediate encoding are held in SecretText. The delete of the old
  // value comes before the add of the new one, inside one ModifyRequest.
  const SecretText oldValue = LdapUnicodePwd(oldPassword);
  const SecretText newValue = LdapUnicodePwd(newPassword);
  SecretText removed(ModifyOpEncodeValue(lmoDelete, "unicodePwd", oldValue.str()));
  SecretText added(ModifyOpEncodeValue(lmoAdd, "unicodePwd", newValue.str()));
  SecretText changes;
  changes.mutable_str().reserve(removed.size() + added.size());
  changes.Append(removed.str()).Append(added.str());
  // This gives the same layout BuildModifyRequest writes: the DN, then the SEQUENCE of changes,
  // under the ModifyRequest tag.
  SecretText list(BerElement(ber::kSequence, changes.str()));
  SecretText content(BerElement(ber::kOctetString, dn));
  content.Append(list.str());
  return SecretText(BerElement(kModifyRequest, content.str()));
}

}  // namespace rz::ldap
