// The result codes of the LDAP client and their texts.
#include "ldap/ldap_errors.h"

#include "ldap/attribute_flags.h"

namespace rz::ldap {
namespace {

constexpr std::string_view kLdapErrors[] = {"leUnknown",
                                            "leSuccess",
                                            "leOperationsError",
                                            "leProtocolError",
                                            "leTimeLimitExceeded",
                                            "leSizeLimitExceeded",
                                            "leCompareFalse",
                                            "leCompareTrue",
                                            "leAuthMethodNotSupported",
                                            "leStrongerAuthRequired",
                                            "leReferral",
                                            "leAdminLimitExceeded",
                                            "leUnavailableCriticalExtension",
                                            "leConfidentalityRequired",
                                            "leSaslBindInProgress",
                                            "leNoSuchAttribute",
                                            "leUndefinedAttributeType",
                                            "leInappropriateMatching",
                                            "leConstraintViolation",
                                            "leAttributeOrValueExists",
                                            "leInvalidAttributeSyntax",
                                            "leNoSuchObject",
                                            "leAliasProblem",
                                            "leInvalidDNSyntax",
                                            "leIsLeaf",
                                            "leAliasDereferencingProblem",
                                            "leInappropriateAuthentication",
                                            "leInvalidCredentials",
                                            "leInsufficientAccessRights",
                                            "leBusy",
                                            "leUnavailable",
                                            "leUnwillingToPerform",
                                            "leLoopDetect",
                                            "leSortControlMissing",
                                            "leOffsetRangeError",
                                            "leNamingViolation",
                                            "leObjectClassViolation",
                                            "leNotAllowedOnNonLeaf",
                                            "leNotAllowedOnRDN",
                                            "leEntryAlreadyExists",
                                            "leObjectClassModsProhibited",
                                            "leResultsTooLarge",
                                            "leAffectsMultipleDSAs",
                                            "leControlError",
                                            "leOther",
                                            "leServerDown",
                                            "leLocalError",
                                            "leEncodingError",
                                            "leDecodingError",
                                            "leTimeout",
                                            "leAuthUnknown",
                                            "leFilterError",
                                            "leUserCanceled",
                                            "leParamError",
                                            "leNoMemory",
                                            "leConnectError",
                                            "leNotSupported",
                                            "leControlNotFound",
                                            "leNoResultsReturned",
                                            "leMoreResultsToReturn",
                                            "leClientLoop",
                                            "leReferralLimitExceeded",
                                            "leInvalidResponse",
                                            "leAmbiguousResponse",
                                            "leTlsNotSupported",
                                            "leIntermediateResponse",
                                            "leUnknownType",
                                            "leCanceled",
                                            "leNoSuchOperation",
                                            "leTooLate",
                                            "leCannotCancel",
                                            "leAssertionFailed",
                                            "leAuthorizationDenied",
                                            "leEsyncRefreshRequired",
                                            "leNoOperation"};

}  // namespace

std::span<const std::string_view> LdapErrorNames() { return kLdapErrors; }

std::string_view LdapErrorText(int ordinal) {
  if (ordinal < 0 || ordinal >= static_cast<int>(std::size(kLdapErrors))) return {};
  if (kLdapErrors[ordinal] == "leEsyncRefreshRequired") return "e-syncRefreshRequired";
  return FlagText(kLdapErrors[ordinal]);
}

}  // namespace rz::ldap
