// LDAPMessage envelopes: building requests, decoding one received message.
#include "ldap/protocol/ldap_message.h"

#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "ldap/ber/ber_reader.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_errors.h"
#include "ldap/ldap_operation_budget.h"

namespace rz::ldap {
namespace {

constexpr char kMissingSequence[] = "Malformated response: missing ASN.1 SEQ";

bool IsResultOperation(int tag) {
  switch (tag) {
    case op::kBindResponse:
    case op::kSearchResultDone:
    case op::kModifyResponse:
    case op::kAddResponse:
    case op::kDelResponse:
    case op::kModifyDnResponse:
    case op::kCompareResponse:
    case op::kExtendedResponse:
      return true;
    default:
      return false;
  }
}

// SASL bind in progress and both compare outcomes count as success, so their diagnostic is kept as
// it is and is not turned into failure text.
bool IsSuccessCode(int code) {
  return code == kLdapSuccess || code == kLdapCompareFalse || code == kLdapCompareTrue ||
         code == kLdapSaslBindInProgress;
}

// The number written in hexadecimal after ", DATA " (any case) in a diagnostic message.
uint32_t DataSubCode(std::string_view diagnostic) {
  // For ", data 52e" the digits after the marker read as 0x52E = 1326. Reading stops at the first
  // byte that is not hex.
  const std::string upper = UpperAscii(diagnostic);
  const size_t at = upper.find(", DATA ");
  if (at == std::string::npos) return 0;
  uint64_t value = 0;
  // The loop stops once the value passes 32 bits, so the 64-bit value cannot overflow. Such a
  // value gives 0, as if no sub-code were present.
  for (size_t i = at + 7; i < upper.size() && value <= 0xFFFFFFFF; ++i) {
    const int digit = HexDigitValue(upper[i]);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value > 0xFFFFFFFF ? 0 : static_cast<uint32_t>(value);
}

// Builds into a wiped holder whose buffer never moves, so that no copy of a secret stays behind.
SecretText Wrapped(uint8_t tag, std::string_view content) {
  SecretText out;
  out.mutable_str().reserve(content.size() + 6);
  AppendBer(out.mutable_str(), tag, content);
  return out;
}

}  // namespace

void LdapResultState::SetUnknownError(std::string text) {
  resultCode = -1;
  resultError = 0;
  resultString = std::move(text);
}

void LdapResultState::SetFailure(int code, std::string_view diagnostic) {
  resultCode = code;
  resultError = LdapErrorFromCode(code);
  resultString = LdapFailureText(code, diagnostic);
}

std::string LdapMessage(int32_t messageId, std::string_view request) {
  std::string content = BerInteger(ber::kInteger, messageId);
  content.append(request);
  return BerElement(ber::kSequence, content);
}

SecretText SimpleBindRequest(int version, std::string_view name, std::string_view password) {
  SecretText content;
  content.mutable_str().reserve(name.size() + password.size() + 32);
  content.mutable_str() = BerInteger(ber::kInteger, version);
  AppendBer(content.mutable_str(), ber::kOctetString, name);
  AppendBer(content.mutable_str(), 0x80, password);
  return Wrapped(op::kBindRequest, content.str());
}

SecretText SaslBindRequest(int version, std::string_view mechanism, const std::optional<std::string>& credentials) {
  // The inner mechanism and credentials are built in their own wiped holder, then wrapped as [3]
  // in the bind content. Credentials that are absent are left out; they are not sent empty.
  SecretText sasl;
  sasl.mutable_str().reserve(mechanism.size() + (credentials ? credentials->size() : 0) + 16);
  AppendBer(sasl.mutable_str(), ber::kOctetString, mechanism);
  if (credentials) AppendBer(sasl.mutable_str(), ber::kOctetString, *credentials);
  SecretText content;
  content.mutable_str().reserve(sasl.size() + 32);
  content.mutable_str() = BerInteger(ber::kInteger, version);
  AppendBer(content.mutable_str(), ber::kOctetString, "");
  AppendBer(content.mutable_str(), 0xA3, sasl.str());
  return Wrapped(op::kBindRequest, content.str());
}

std::string ServerSaslCredentials(std::string_view payload) {
  const auto header = ParseBerHeader(payload, 0);
  // A missing header, or a first element tagged as controls, means the server sent no credentials.
  if (!header || header->tag == 0xA0) return {};  // none; response controls only
  return std::string(payload.substr(header->contentStart, header->length));
}

std::string LdapFailureText(int code, std::string_view diagnostic) {
  std::string text = LdapResultCodeText(code);
  if (code == kLdapInvalidCredentials) {
    // A sub-code of 0, or none found, adds nothing. A name is added only when one is known for the
    // sub-code.
    if (const uint32_t subCode = DataSubCode(diagnostic)) {
      text += " " + std::to_string(subCode);
      if (const std::string_view name = WindowsErrorName(subCode); !name.empty()) text += " " + std::string(name);
    }
  }
  if (!diagnostic.empty()) text += " [" + std::string(diagnostic) + "]";
  return text;
}

std::string_view DecodeLdapResponse(std::string_view message, size_t& position, int32_t expectedId,
                                    LdapResultState& state) {
  // Every field but the referrals is reset first, so a failure below never leaves an earlier
  // message's values behind.
  state.resultCode = -1;
  state.resultError = 0;
  state.resultString.clear();
  state.responseCode = -1;
  state.responseDn.clear();
  const auto envelope = ParseBerHeader(message, position);
  // Without a readable envelope there is no length to skip by, so `position` stays where it is.
  if (!envelope || envelope->tag != ber::kSequence) {
    state.SetUnknownError(kMissingSequence);
    return {};
  }
  BerReader reader(message.substr(envelope->contentStart, envelope->length));
  const auto idContent = reader.Read(ber::kInteger);
  const auto id = idContent ? BerReader::Integer(*idContent) : std::nullopt;
  // With id 7 when 3 is expected, the text is "Unexpected SEQ=7 expected=3"; an unreadable id
  // shows as -1. From here on, each error still skips the whole envelope.
  if (!id || *id != expectedId) {
    state.SetUnknownError("Unexpected SEQ=" + std::to_string(id.value_or(-1)) + " expected=" + std::to_string(expectedId));
    position = envelope->End();
    return {};
  }
  const auto operation = reader.ReadAny();
  if (!operation) {
    state.SetUnknownError(kMissingSequence);
    position = envelope->End();
    return {};
  }
  // The reader's positions are relative to the envelope content, so the content start is added to
  // get an offset into `message`.
  const size_t operationStart = envelope->contentStart + operation->contentStart;
  state.responseCode = operation->tag;
  // Search entries and the other operations that IsResultOperation does not list return their own
  // content, and no result fields are read.
  if (!IsResultOperation(operation->tag)) {
    position = envelope->End();
    return message.substr(operationStart, operation->length);
  }
  BerReader result(message.substr(operationStart, operation->length));
  const auto code = result.Read(ber::kEnumerated);
  const auto codeValue = code ? BerReader::Integer(*code) : std::nullopt;
  const auto matched = result.Read(ber::kOctetString);
  const auto diagnostic = result.Read(ber::kOctetString);
  // All three LDAPResult fields must be present, and the code must fit an int before the cast;
  // otherwise this is a local failure.
  if (!codeValue || !matched || !diagnostic || *codeValue < INT32_MIN || *codeValue > INT32_MAX) {
    state.SetUnknownError(kMissingSequence);
    position = envelope->End();
    return {};
  }
  state.resultCode = static_cast<int>(*codeValue);
  state.responseDn = std::string(*matched);
  if (IsSuccessCode(state.resultCode))
    state.resultString = std::string(*diagnostic);
  else
    state.SetFailure(state.resultCode, *diagnostic);
  // Only a referral result with the [3] list right after the diagnostic adds URIs. Anything else
  // stays in the returned rest.
  if (state.resultCode == kLdapReferral && result.PeekTag() == 0xA3) {
    if (const auto list = result.Read(0xA3)) {
      BerReader uris(*list);
      // One message may hold millions of tiny URIs: the rest of a long list is not kept.
      for (auto uri = uris.ReadAny(); uri && state.referals.size() < kMaxReferences; uri = uris.ReadAny())
        state.referals.emplace_back(list->substr(uri->contentStart, uri->length));
    }
  }
  // The payload starts after what the result reader consumed, the referral list included, and runs
  // to the envelope's end, where ServerSaslCredentials looks for credentials.
  const size_t restStart = operationStart + result.Position();
  position = envelope->End();
  return message.substr(restStart, envelope->End() - restStart);
}

}  // namespace rz::ldap
