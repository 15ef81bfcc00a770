// Changing the directory over one client's connection: add, modify, rename, delete (with the
// children when asked), compare, extended operations and password changes.
#include "common/text/ascii.h"
#include "ldap/ber/ber_reader.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_operations.h"
#include "ldap/protocol/ldap_responses.h"

namespace rz::ldap {
namespace {

// The application tags an answer must carry for each request. Exchange rejects a reply whose tag
// differs.
constexpr uint8_t kModifyResponse = 0x67;
constexpr uint8_t kAddResponse = 0x69;
constexpr uint8_t kDelResponse = 0x6B;
constexpr uint8_t kModifyDNResponse = 0x6D;
constexpr uint8_t kCompareResponse = 0x6F;
constexpr uint8_t kExtendedResponse = 0x78;
// Result codes as kResultCodes lists them: 66 for notAllowedOnNonLeaf, which triggers the child
// deletion, and 6 for compareTrue.
constexpr int32_t kNotAllowedOnNonLeaf = 66;
constexpr int32_t kCompareTrue = 6;

}  // namespace

// A reply is returned whatever its result code, and callers read ResultCode() afterwards. Nothing
// is sent once the budget has failed, or when the connection cannot be made. Every request counts
// toward the budget's request and reconnection limits, and the deadline is set from the budget.
// Referrals are cleared first so that the ones left afterwards belong to this request alone.
std::optional<LdapReply> LdapOperations::Exchange(std::string_view context, std::string_view request,
                                                  uint8_t answerTag) {
  OperationScope operation(*this);
  if (budget_->Failed() || !exchange_.EnsureConnected(context)) return std::nullopt;
  if (std::optional<std::string> why = budget_->Request(exchange_.Reconnections())) {
    Stop(context, *why);
    return std::nullopt;
  }
  exchange_.SetDeadline(budget_->Deadline());
  exchange_.Referals().clear();
  exchange_.Send(request);
  std::optional<LdapReply> reply = exchange_.Receive();
  if (reply && reply->tag != answerTag) {
    // Not the answer to this request, whatever result code it carries; more may follow it.
    exchange_.SetUnknownError("Unexpected answer " + std::to_string(reply->tag) + " to " + std::string(context));
    // The connection is dropped, so a later request starts on a fresh exchange rather than reading
    // answers meant for this one.
    exchange_.Drop();
    return std::nullopt;
  }
  return reply;
}

bool LdapOperations::Add(std::string_view dn, const LdapAttributeList* attributes) {
  // A null attribute list sends nothing and returns false.
  if (!attributes) return false;
  return Exchange("Add", BuildAddRequest(dn, *attributes), kAddResponse) && exchange_.ResultCode() == 0;
}

bool LdapOperations::Modify(std::string_view dn, const std::vector<std::string>& changes) {
  // A list whose only change is empty counts as no change, and nothing is sent.
  if (changes.empty() || (changes.size() == 1 && changes[0].empty())) return false;
  return Exchange("Modify", BuildModifyRequest(dn, changes), kModifyResponse) && exchange_.ResultCode() == 0;
}

bool LdapOperations::ModifyOne(std::string_view dn, LdapModifyOp operation, const LdapAttribute& attribute) {
  return Modify(dn, {ModifyOpEncode(operation, attribute.PartialAttribute())});
}

bool LdapOperations::ModifyDN(std::string_view dn, std::string_view newRdn, std::string_view newSuperior,
                              bool deleteOldRdn) {
  return Exchange("ModifyDN", BuildModifyDNRequest(dn, newRdn, newSuperior, deleteOldRdn), kModifyDNResponse) &&
         exchange_.ResultCode() == 0;
}

bool LdapOperations::Delete(std::string_view dn, bool deleteChildren) {
  // The scope is opened once around the whole recursion. Every delete and search for the tree,
  // down to the deepest child, runs inside it.
  OperationScope operation(*this);
  return DeleteTree(dn, deleteChildren, 0);
}

// The entry is deleted first. Only when the server refuses with notAllowedOnNonLeaf and children
// were asked for does it list one level, delete each child the same way, then retry its own delete
// once. Depth 0 is the entry the caller named, and each child level adds one.
bool LdapOperations::DeleteTree(std::string_view dn, bool deleteChildren, int depth) {
  const std::string request = BuildDeleteRequest(dn);
  if (!Exchange("Delete", request, kDelResponse)) return false;
  if (exchange_.ResultCode() == kNotAllowedOnNonLeaf && deleteChildren) {
    // Each level is the server's word: it could go on naming children below children.
    if (depth >= limits_.maxDeleteDepth)
      return Stop("Delete", "the tree below " + std::string(dn) + " is deeper than " +
                                std::to_string(limits_.maxDeleteDepth) + " levels");
    std::vector<std::string> children;
    {
      // The scope change lasts only for this block, so the caller's search scope is back in place
      // before the children are deleted.
      Temporarily<uint8_t> scoped(options_.scope, static_cast<uint8_t>(LdapSearchScope::SingleLevel));
      SearchAttrs({}, {}, dn);
      children = searchResult_->ObjectNames(false, false);
    }
    for (const std::string& child : children) {
      if (SameTextAscii(child, dn)) continue;  // a server listing the entry as its own child would never end
      // The first child that fails stops the loop, and its non-zero result code then skips the
      // parent's retry below.
      if (!DeleteTree(child, true, depth + 1)) break;
    }
    // The retry runs only when the last child delete left a zero result code. The parent's result
    // then comes from this second answer.
    if (exchange_.ResultCode() == 0 && !Exchange("Delete", request, kDelResponse)) return false;
  }
  return exchange_.ResultCode() == 0;
}

bool LdapOperations::Compare(std::string_view dn, std::string_view attribute, std::string_view value) {
  // compareFalse, a failed exchange and any other error all return false. A caller must read
  // ResultCode() to tell "not equal" from "failed".
  return Exchange("Compare", BuildCompareRequest(dn, attribute, value), kCompareResponse) &&
         exchange_.ResultCode() == kCompareTrue;
}

bool LdapOperations::Extended(std::string_view oid, std::string_view value, std::string* responseName,
                              std::string* responseValue) {
  const std::optional<LdapReply> reply = Exchange("Extended", BuildExtendedRequest(oid, value), kExtendedResponse);
  if (!reply || exchange_.ResultCode() != 0) return false;
  const LdapExtendedResponse response = DecodeExtendedResponse(reply->payload);
  // The outputs are written only when the response carries a name or a value. Otherwise the
  // caller's strings stay as they were.
  if (responseName && response.name) *responseName = *response.name;
  if (responseValue && response.value) *responseValue = *response.value;
  return true;
}

bool LdapOperations::ModifyUnicodePassword(std::string_view dn, std::string_view oldPassword,
                                           std::string_view newPassword) {
  // The passwords travel in the request: never over a connection anyone on the path can read.
  if (!exchange_.Encrypted()) Misuse(".ModifyPassword requires encryption");
  // The request is held as SecretText, because it carries both passwords.
  const SecretText request = UnicodePwdChangeRequest(dn, oldPassword, newPassword);
  return Exchange("Modify", request.str(), kModifyResponse) && exchange_.ResultCode() == 0;
}

SecretText LdapOperations::ExtModifyUserPassword(std::string_view userDN, std::string_view oldPassword,
                                                 std::string_view newPassword) {
  // An empty user DN returns an empty result before any check or request.
  if (userDN.empty()) return {};
  if (!exchange_.Encrypted()) Misuse(".ExtModifyUserPassword requires encryption");
  if (exchange_.BoundUser().empty()) Misuse(".ExtModifyUserPassword cannot be anonymous");
  const SecretText value = PasswordModifyValue(userDN, oldPassword, newPassword);
  SecretText answer;
  if (!Extended(kPasswordModifyOid, value.str(), nullptr, &answer.mutable_str())) return {};
  // When the caller chose the new password, the response is not parsed, and that password is
  // returned as it stands.
  if (!newPassword.empty()) return SecretText(newPassword);
  // PasswdModifyResponseValue: SEQUENCE { genPasswd [0] OPTIONAL }
  BerReader outer(answer.str());
  const std::optional<std::string_view> sequence = outer.Read(ber::kSequence);
  if (!sequence) return {};
  BerReader inner(*sequence);
  // 0x80 is the context-specific [0] tag of genPasswd. When the server generated no password, the
  // result is empty even though the change succeeded.
  const std::optional<std::string_view> generated = inner.Read(0x80);
  return generated ? SecretText(*generated) : SecretText();
}

}  // namespace rz::ldap
