// LDAPMessage decoding: result texts, ids, referrals, payloads, malformed input.
#include "ldap/protocol/ldap_message.h"

#include <gtest/gtest.h>

#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_errors.h"

namespace rz::ldap {
namespace {

// Builds a result with the given code, an empty matched DN and the diagnostic, appends `after`
// raw, and wraps it under the operation tag and then in a message with the given id.
std::string Result(int32_t id, uint8_t tag, int code, std::string_view diagnostic, std::string_view after = {}) {
  std::string result = BerInteger(ber::kEnumerated, code) + BerElement(ber::kOctetString, "") +
                       BerElement(ber::kOctetString, diagnostic);
  result.append(after);
  return LdapMessage(id, BerElement(tag, result));
}

// A nonzero known code reads "name (#code)". A lower-case "data <hex>" sub-code in the diagnostic
// adds its decimal value (0x52e gives 1326) plus a name when one is known, and the diagnostic
// follows in brackets. "DATA 0" adds no number. Codes 0 and 14 produce no name and error 0.
TEST(LdapMessage, ResultTexts) {
  const struct {
    int code;
    std::string diagnostic;
    std::string text;
    int error;
  } cases[] = {
      {0, "", "", 0},
      {0, "fine", "fine", 0},
      {14, "", "", 0},
      {49, "80090308: LdapErr: DSID-0C0903A9, comment: AcceptSecurityContext error, data 52e, v1db1",
       "invalidCredentials (#49) 1326 ERROR_LOGON_FAILURE [80090308: LdapErr: DSID-0C0903A9, comment: "
       "AcceptSecurityContext error, data 52e, v1db1]",
       27},
      {49, "x, DATA 0, v", "invalidCredentials (#49) [x, DATA 0, v]", 27},
      {49, "no sub-code", "invalidCredentials (#49) [no sub-code]", 27},
      {49, "x, data 1234, y", "invalidCredentials (#49) 4660 [x, data 1234, y]", 27},
      {32, "", "noSuchObject (#32)", 21},
      {4096, "", "e-syncRefreshRequired (#4096)", 73},
      {9, "", "unknown (#9)", 0},
      {200, "", "unknown (#200)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    LdapResultState state;
    size_t position = 0;
    const std::string message = Result(1, op::kBindResponse, c.code, c.diagnostic);
    DecodeLdapResponse(message, position, 1, state);
    EXPECT_EQ(state.resultCode, c.code);
    EXPECT_EQ(state.resultString, c.text);
    EXPECT_EQ(state.resultError, c.error);
    EXPECT_EQ(state.responseCode, op::kBindResponse);
    // Decoding moves position past the whole message, so a caller can continue at the next one.
    EXPECT_EQ(position, message.size());
  }
}

TEST(LdapMessage, IdsPayloadsAndReferrals) {
  LdapResultState state;
  size_t position = 0;
  // The third argument is the expected message id; a mismatch is reported with code -1 and a text
  // naming both ids.
  DecodeLdapResponse(Result(2, op::kBindResponse, 0, ""), position, 1, state);
  EXPECT_EQ(state.resultCode, -1);
  EXPECT_EQ(state.resultString, "Unexpected SEQ=2 expected=1");

  // serverSaslCreds after the result, then controls: both belong to the payload.
  const std::string after = BerElement(0x87, "challenge") + BerElement(0xA0, "c");
  position = 0;
  // Everything after the diagnostic comes back as payload, controls included.
  // ServerSaslCredentials takes only the 0x87 element and gives an empty string when it is
  // missing.
  const std::string payload(DecodeLdapResponse(Result(3, op::kBindResponse, 14, "", after), position, 3, state));
  EXPECT_EQ(payload, after);
  EXPECT_EQ(ServerSaslCredentials(payload), "challenge");
  EXPECT_EQ(ServerSaslCredentials(BerElement(0xA0, "c")), "");

  const std::string referrals = BerElement(0xA3, BerElement(4, "ldap://a/") + BerElement(4, "ldap://b/"));
  position = 0;
  // URIs in the 0xA3 element go to referals, and with no diagnostic the text ends after the code,
  // without brackets.
  DecodeLdapResponse(Result(4, op::kSearchResultDone, 10, "", referrals), position, 4, state);
  EXPECT_EQ(state.referals, (std::vector<std::string>{"ldap://a/", "ldap://b/"}));
  EXPECT_EQ(state.resultString, "referral (#10)");

  // Any other operation: its content is the payload.
  const std::string entry = BerElement(4, "cn=x") + BerElement(0x30, "");
  position = 0;
  EXPECT_EQ(DecodeLdapResponse(LdapMessage(5, BerElement(op::kSearchResultEntry, entry)), position, 5, state), entry);
  EXPECT_EQ(state.responseCode, op::kSearchResultEntry);

  // Two messages in one buffer are read one after the other.
  const std::string two = Result(6, op::kModifyResponse, 0, "") + Result(6, op::kAddResponse, 68, "");
  position = 0;
  // The position carries over, so the second call starts where the first stopped, and one id
  // serves both messages.
  DecodeLdapResponse(two, position, 6, state);
  EXPECT_EQ(state.responseCode, op::kModifyResponse);
  DecodeLdapResponse(two, position, 6, state);
  EXPECT_EQ(state.resultString, "entryAlreadyExists (#68)");
  EXPECT_EQ(position, two.size());
}

TEST(LdapMessage, LongLengthForm) {
  // The 484 diagnostic bytes push the content length past 127, which forces the long length form
  // checked below.
  const std::string diagnostic(484, 'd');
  const std::string message = Result(1, op::kBindResponse, 0, diagnostic);
  ASSERT_EQ(message.substr(0, 4), std::string("\x30\x82\x01\xF4", 4));  // 500 content bytes
  LdapResultState state;
  size_t position = 0;
  DecodeLdapResponse(message, position, 1, state);
  EXPECT_EQ(state.resultString, diagnostic);
}

TEST(LdapMessage, MalformedInputIsALocalFailure) {
  const std::string good = Result(1, op::kBindResponse, 0, "");
  const std::string cases[] = {
      "",
      std::string("\x31\x00", 2),                              // not a SEQUENCE
      good.substr(0, good.size() - 1),                          // cut
      std::string("\x30\x80\x02\x01\x01\x61\x00\x00\x00", 9),  // indefinite length
      LdapMessage(1, BerElement(op::kBindResponse, BerInteger(ber::kEnumerated, 0))),  // result cut short
      LdapMessage(1, ""),                                                              // no operation
      BerElement(0x30, BerElement(4, "1") + BerElement(op::kBindResponse, "")),        // id not an INTEGER
  };
  for (const std::string& message : cases) {
    LdapResultState state;
    size_t position = 0;
    // None of these may throw: each must end with code -1 and some text, a failure the decoder
    // reports itself rather than a server result code.
    DecodeLdapResponse(message, position, 1, state);
    EXPECT_EQ(state.resultCode, -1);
    EXPECT_FALSE(state.resultString.empty());
  }
}

TEST(LdapMessage, BindRequests) {
  EXPECT_EQ(SimpleBindRequest(3, "", "").str(), std::string("\x60\x07\x02\x01\x03\x04\x00\x80\x00", 9));
  // Without credentials, the request ends right after the mechanism name.
  EXPECT_EQ(SaslBindRequest(3, "EXTERNAL", std::nullopt).str(),
            std::string("\x60\x11\x02\x01\x03\x04\x00\xA3\x0A\x04\x08", 11) + "EXTERNAL");
  EXPECT_EQ(LdapMessage(1, std::string("\x42\x00", 2)), std::string("\x30\x05\x02\x01\x01\x42\x00", 7));
}

}  // namespace
}  // namespace rz::ldap
