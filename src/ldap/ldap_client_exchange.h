// The client's connection as the search and write operations see it.
#pragma once

#include <string>

#include "ldap/ldap_client.h"
#include "ldap/protocol/ldap_exchange.h"

namespace rz::ldap {

// Puts the LdapExchange interface in front of one LdapClient. Every call is forwarded to the
// client, except the byte counters and the last received message, which this object keeps itself.
class LdapClientExchange : public LdapExchange {
 public:
  explicit LdapClientExchange(LdapClient& client) : client_(client) {}

  std::string_view ClassName() const override { return client_.ClassName(); }
  bool EnsureConnected(std::string_view context) override { return client_.EnsureConnected(context); }
  void Send(std::string_view protocolOp, std::string_view controls) override;
  std::optional<LdapReply> Receive() override;
  void SetDeadline(Clock::time_point deadline) override { client_.SetOperationDeadline(deadline); }
  void Drop() override { client_.CloseSocket(); }
  int64_t Reconnections() const override { return client_.Reconnections(); }
  int32_t ResultCode() const override { return client_.ResultCode(); }
  void SetUnknownError(std::string text) override { client_.SetUnknownError(std::move(text)); }
  const std::string& ResultString() const override { return client_.ResultString(); }
  LdapResultState SavedResult() const override { return client_.ResultState(); }
  void RestoreResult(LdapResultState saved) override { client_.RestoreResultState(std::move(saved)); }
  std::vector<std::string>& Referals() override { return client_.MutableReferals(); }
  int64_t BytesSent() const override { return sent_; }
  int64_t BytesReceived() const override { return received_; }
  // Only the lctEncrypted transmission counts as encrypted. ModifyUnicodePassword and
  // ExtModifyUserPassword check this before building their requests.
  bool Encrypted() const override { return client_.Transmission() == lctEncrypted; }
  bool Bound() const override { return client_.Bound(); }
  std::string BoundUser() const override { return client_.BoundUser(); }

 private:
  // Held by reference, so the client must outlive this object. LdapClient::Operations creates it
  // from *this and keeps it in the client's own exchange_.
  LdapClient& client_;
  std::string message_;  // the last message; the reply's payload points into it
  // Running totals from the moment this exchange was created. Nothing shown here resets them, so
  // they keep growing across reconnections.
  int64_t sent_ = 0;
  int64_t received_ = 0;
};

}  // namespace rz::ldap
