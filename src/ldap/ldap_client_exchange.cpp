// The client's connection as the search and write operations see it, and the client's own
// operations object.
#include "ldap/ldap_client_exchange.h"

#include "ldap/ldap_operations.h"
#include "ldap/protocol/ldap_message.h"

namespace rz::ldap {

// Joins the protocol operation and its controls into one request and has the client send it. The
// byte count adds the size of an LdapMessage built from the client's current Seq() and that
// request, so it counts that message's size rather than the bare request's.
void LdapClientExchange::Send(std::string_view protocolOp, std::string_view controls) {
  std::string request;
  request.reserve(protocolOp.size() + controls.size());
  request.append(protocolOp).append(controls);
  client_.SendPacket(request);
  sent_ += static_cast<int64_t>(LdapMessage(client_.Seq(), request).size());
}

// The returned payload is a view into message_, so a reply stays readable only until the next
// Receive. Bytes are counted even when a negative response code yields no reply.
std::optional<LdapReply> LdapClientExchange::Receive() {
  message_ = client_.ReceiveResponse();
  received_ += static_cast<int64_t>(message_.size());
  size_t position = 0;
  const std::string_view payload = client_.DecodeResponse(message_, position);
  if (client_.ResponseCode() < 0) return std::nullopt;
  return LdapReply{static_cast<uint8_t>(client_.ResponseCode()), payload};
}

// Both objects are created together on first use. The exchange comes first because the operations
// object is built on it.
LdapOperations& LdapClient::Operations() {
  if (!operations_) {
    exchange_ = std::make_unique<LdapClientExchange>(*this);
    operations_ = std::make_unique<LdapOperations>(*exchange_, search_);
  }
  return *operations_;
}

// Before the first call to Operations() there is nothing to forget, so this does nothing.
void LdapClient::ClearServerCache() {
  if (operations_) operations_->ForgetServerInfo();
}

}  // namespace rz::ldap
