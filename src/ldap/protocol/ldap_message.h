// LDAPMessage envelopes (RFC 4511): building requests and decoding one received message into the
// client's result state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_text.h"

namespace rz::ldap {

// protocolOp tags.
namespace op {
inline constexpr uint8_t kBindRequest = 0x60;
inline constexpr uint8_t kBindResponse = 0x61;
inline constexpr uint8_t kUnbindRequest = 0x42;
inline constexpr uint8_t kSearchRequest = 0x63;
inline constexpr uint8_t kSearchResultEntry = 0x64;
inline constexpr uint8_t kSearchResultDone = 0x65;
inline constexpr uint8_t kModifyRequest = 0x66;
inline constexpr uint8_t kModifyResponse = 0x67;
inline constexpr uint8_t kAddRequest = 0x68;
inline constexpr uint8_t kAddResponse = 0x69;
inline constexpr uint8_t kDelRequest = 0x4A;
inline constexpr uint8_t kDelResponse = 0x6B;
inline constexpr uint8_t kModifyDnRequest = 0x6C;
inline constexpr uint8_t kModifyDnResponse = 0x6D;
inline constexpr uint8_t kCompareRequest = 0x6E;
inline constexpr uint8_t kCompareResponse = 0x6F;
inline constexpr uint8_t kSearchResultReference = 0x73;
inline constexpr uint8_t kExtendedRequest = 0x77;
inline constexpr uint8_t kExtendedResponse = 0x78;
}  // namespace op

// LDAP result codes the client itself looks at.
inline constexpr int kLdapSuccess = 0;
inline constexpr int kLdapSizeLimitExceeded = 4;
inline constexpr int kLdapCompareFalse = 5;
inline constexpr int kLdapCompareTrue = 6;
inline constexpr int kLdapReferral = 10;
inline constexpr int kLdapSaslBindInProgress = 14;
inline constexpr int kLdapInvalidCredentials = 49;

// The largest message accepted from the server, refused from its header on, before any of it is
// buffered: on a plain or TLS connection, and under a negotiated security layer (where it also
// bounds each wrapped frame).
inline constexpr size_t kMaxPlainMessage = 64u << 20;
inline constexpr size_t kMaxSealedMessage = 0x1000000;

// What the last decoded message (or local failure) left.
struct LdapResultState {
  int responseCode = -1;  // protocolOp tag
  int resultCode = -1;    // -1 after a local failure
  int resultError = 0;    // ordinal of the result code's value (0: unknown, or one of the success codes)
  std::string resultString;
  std::string responseDn;
  std::vector<std::string> referals;

  // A local failure: code -1, error unknown, `text`.
  void SetUnknownError(std::string text);
  // A failure with a result code, as a server reports it.
  void SetFailure(int code, std::string_view diagnostic);
};

// SEQUENCE { INTEGER id, request }.
std::string LdapMessage(int32_t messageId, std::string_view request);
// BindRequest, simple: version, name, [0] password. It holds the password: it lives wiped.
SecretText SimpleBindRequest(int version, std::string_view name, std::string_view password);
// BindRequest, SASL: version, empty name, [3] { mechanism [, credentials] }.
SecretText SaslBindRequest(int version, std::string_view mechanism, const std::optional<std::string>& credentials);
// The serverSaslCreds of a BindResponse: the value of the first element after its LDAPResult.
std::string ServerSaslCredentials(std::string_view payload);

// Decodes the message at `position` of `message`, which must have id `expectedId`, into `state`
// (the referrals are added to, not cleared) and returns its payload: after an LDAPResult, the
// rest of the message; for any other operation, its content (a view into `message`). `position`
// moves past what was read. Malformed input sets a local failure and returns nothing; it never throws.
std::string_view DecodeLdapResponse(std::string_view message, size_t& position, int32_t expectedId,
                                    LdapResultState& state);

// The readable text of a failed result: the code's name and number, the Windows error of an
// invalid-credentials sub-code (", data 52e"), and the server's message in brackets.
std::string LdapFailureText(int code, std::string_view diagnostic);

}  // namespace rz::ldap
