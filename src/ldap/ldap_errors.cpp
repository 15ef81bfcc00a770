// The result codes of the LDAP client and their texts.
#include "ldap/ldap_errors.h"

#include "common/text/ascii.h"
#include "ldap/attribute_flags.h"

namespace rz::ldap {
namespace {

// Indexed by TLdapError ordinal. leUnknown at index 0 has no result code, which is why
// kResultCodes starts from leSuccess and every ordinal is its kResultCodes index plus one.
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

// The result code of each value from leSuccess on, in ordinal order.
constexpr int kResultCodes[] = {0,   1,   2,   3,   4,   5,   6,   7,   8,   10,  11,  12,  13,  14,  16,
                                17,  18,  19,  20,  21,  32,  33,  34,  35,  36,  48,  49,  50,  51,  52,
                                53,  54,  60,  61,  64,  65,  66,  67,  68,  69,  70,  71,  76,  80,  81,
                                82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,
                                97,  100, 101, 112, 113, 114, 118, 119, 120, 121, 122, 123, 4096, 16654};
// Keeps the two tables aligned. Adding a name without its code, or a code without its name, fails
// to compile.
static_assert(std::size(kResultCodes) + 1 == std::size(kLdapErrors));

// One entry of kWindowsErrors, pairing a bind sub-code with its Windows name.
struct WindowsError {
  uint32_t code;
  std::string_view name;
};

// The sub-codes of a refused bind ("data 52e") and their Windows names.
constexpr WindowsError kWindowsErrors[] = {
    {1317, "ERROR_NO_SUCH_USER"},        {1326, "ERROR_LOGON_FAILURE"},      {1327, "ERROR_ACCOUNT_RESTRICTION"},
    {1328, "ERROR_INVALID_LOGON_HOURS"}, {1329, "ERROR_INVALID_WORKSTATION"}, {1330, "ERROR_PASSWORD_EXPIRED"},
    {1331, "ERROR_ACCOUNT_DISABLED"},    {1384, "ERROR_TOO_MANY_CONTEXT_IDS"}, {1793, "ERROR_ACCOUNT_EXPIRED"},
    {1907, "ERROR_PASSWORD_MUST_CHANGE"}, {1909, "ERROR_ACCOUNT_LOCKED_OUT"}};

}  // namespace

// A linear search through kResultCodes, adding back the skipped leUnknown slot. Code 49 sits at
// index 26, so it gives ordinal 27, leInvalidCredentials. Code 66 gives 37, leNotAllowedOnNonLeaf,
// and code 4096 gives 73, leEsyncRefreshRequired. A code missing from the table, such as 9, or a
// negative one gives 0.
int LdapErrorFromCode(int code) {
  for (size_t i = 0; i < std::size(kResultCodes); ++i)
    if (kResultCodes[i] == code) return static_cast<int>(i) + 1;
  return 0;
}

std::string LdapResultCodeText(int code) {
  // Code 0 maps to ordinal 1, and lowering the first letter yields "success (#0)". The
  // "e-syncRefreshRequired" text already starts in lower case and is unchanged.
  std::string name(LdapErrorText(LdapErrorFromCode(code)));
  // Lowering only touches the first byte. The empty check protects against an empty text, should
  // LdapErrorText ever return one.
  if (!name.empty()) name[0] = ToLowerAscii(name[0]);
  return name + " (#" + std::to_string(code) + ")";
}

// A linear scan of the eleven table entries. Any number not listed returns an empty view.
std::string_view WindowsErrorName(uint32_t code) {
  for (const WindowsError& error : kWindowsErrors)
    if (error.code == code) return error.name;
  return {};
}

// The span covers the whole static array, leUnknown included, and stays valid for the life of the
// program.
std::span<const std::string_view> LdapErrorNames() { return kLdapErrors; }

std::string_view LdapErrorText(int ordinal) {
  // Ordinals outside 0 to 74 give an empty view rather than reading past the table.
  if (ordinal < 0 || ordinal >= static_cast<int>(std::size(kLdapErrors))) return {};
  // This one name gets a fixed text instead of going through FlagText.
  if (kLdapErrors[ordinal] == "leEsyncRefreshRequired") return "e-syncRefreshRequired";
  return FlagText(kLdapErrors[ordinal]);
}

}  // namespace rz::ldap
