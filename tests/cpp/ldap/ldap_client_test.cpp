// The LDAP client against slapd on loopback: connecting plain and with TLS, simple binds, the
// request API, closing.
#include "ldap/ldap_client.h"

#include <gtest/gtest.h>

#include "support/loopback_peers.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

class LdapClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new test::LoopbackPeers("peers.serve_slapd"); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  static std::unique_ptr<LdapClient> Client(bool tls, std::string user = {}, std::string password = {}) {
    auto client = std::make_unique<LdapClient>();
    LdapClientSettings& settings = client->Settings();
    settings.targetHost = "127.0.0.1";
    settings.targetPort = peers_->Field(tls ? "ldaps_port" : "ldap_port");
    settings.tls = tls;
    settings.userName = std::move(user);
    settings.password = SecretText(std::move(password));
    client->TlsContext().caCertificatesFile = peers_->Field("root");
    return client;
  }

  static inline test::LoopbackPeers* peers_ = nullptr;
};

TEST_F(LdapClientTest, AnonymousAndSimpleBinds) {
  auto anonymous = Client(false);
  ASSERT_TRUE(anonymous->Connect(ConnectMode(lccNoDiscovery)));
  EXPECT_EQ(anonymous->Transmission(), lctPlain);
  EXPECT_TRUE(anonymous->Bind()) << anonymous->ResultString();
  EXPECT_TRUE(anonymous->Bound());
  EXPECT_EQ(anonymous->BoundUser(), "");
  EXPECT_EQ(anonymous->Seq(), 1);
  EXPECT_FALSE(anonymous->Bind());  // already bound: nothing sent
  EXPECT_EQ(anonymous->Seq(), 1);

  auto user = Client(true, peers_->Field("user_dn"), peers_->Field("user_password"));
  EXPECT_TRUE(user->Bind()) << user->ResultString();
  EXPECT_EQ(user->BoundUser(), peers_->Field("user_dn"));
  EXPECT_EQ(user->Transmission(), lctEncrypted);
  EXPECT_TRUE(user->TlsContext().enabled);
  EXPECT_NE(user->TlsContext().cipherName, "");
  EXPECT_EQ(user->TlsContext().peerSubject, "CN=127.0.0.1");
  EXPECT_EQ(user->TlsContext().serverEndPointHash.size(), 32u);  // ECDSA with SHA-256

  auto wrong = Client(true, peers_->Field("user_dn"), "wrong");
  EXPECT_FALSE(wrong->Bind());
  EXPECT_EQ(wrong->ResultCode(), 49);
  EXPECT_EQ(wrong->ResultString(), "invalidCredentials (#49)");
  EXPECT_FALSE(wrong->Bound());
}

TEST_F(LdapClientTest, AutoBindAfterConnecting) {
  auto client = Client(true, peers_->Field("user_dn"), peers_->Field("user_password"));
  client->Settings().autoBind = lcbPlain;
  ASSERT_TRUE(client->Connect());
  EXPECT_TRUE(client->Bound());
  EXPECT_TRUE(client->Connect());  // connected already: nothing opened, nothing sent
  EXPECT_EQ(client->Seq(), 1);

  auto refused = Client(true, peers_->Field("user_dn"), "wrong");
  refused->Settings().autoBind = lcbPlain;
  EXPECT_FALSE(refused->Connect());
  EXPECT_FALSE(refused->Connected());
  EXPECT_EQ(refused->ResultString(), "invalidCredentials (#49)");
}

TEST_F(LdapClientTest, LocalRefusals) {
  auto plain = Client(false, peers_->Field("user_dn"), peers_->Field("user_password"));
  EXPECT_THROW(plain->Bind(), ELdap);  // a password needs TLS
  plain->Settings().allowUnsafePasswordBind = true;
  EXPECT_TRUE(plain->Bind());

  auto nameOnly = Client(true, peers_->Field("user_dn"));
  EXPECT_THROW(nameOnly->Bind(), ELdap);  // would be anonymous under that name
  EXPECT_FALSE(nameOnly->Bound());

  LdapClient noTarget;
  EXPECT_FALSE(noTarget.Connect(ConnectMode(lccNoDiscovery)));
  EXPECT_EQ(noTarget.ResultString(), "Connect: no TargetHost supplied");
  EXPECT_TRUE(noTarget.Close());
  EXPECT_THROW(noTarget.SendPacket("x"), ELdap);
}

TEST_F(LdapClientTest, PortsStartTlsAndCertificatesAreChecked) {
  auto client = Client(false);
  client->Settings().targetPort = peers_->Field("ldaps_port");
  ASSERT_TRUE(client->Connect());  // plain LDAP spoken to a TLS port: the TCP part works...
  EXPECT_FALSE(client->Bind());    // ...but what comes back is no LDAP message
  EXPECT_EQ(client->ResultString(), "Malformated response: missing ASN.1 SEQ");

  auto wrongName = Client(true);
  wrongName->TlsContext().hostNamesCsv = "ldap.example.org";
  EXPECT_FALSE(wrongName->Connect());
  EXPECT_NE(wrongName->ResultString().find("certificate verify failed"), std::string::npos)
      << wrongName->ResultString();

  auto unknownCa = Client(true);
  unknownCa->TlsContext().caCertificatesFile.clear();  // the system's CAs do not know the test CA
  EXPECT_FALSE(unknownCa->Connect());
  unknownCa->TlsContext().ignoreCertificateErrors = true;
  EXPECT_TRUE(unknownCa->Connect()) << unknownCa->ResultString();
}

// A base search of the root DSE for its naming contexts.
std::string RootDseSearch() {
  return BerElement(op::kSearchRequest,
                    BerElement(ber::kOctetString, "") + BerInteger(ber::kEnumerated, 0) +
                        BerInteger(ber::kEnumerated, 0) + BerInteger(ber::kInteger, 0) + BerInteger(ber::kInteger, 0) +
                        BerBoolean(false) + BerElement(0x87, "objectClass") +
                        BerElement(ber::kSequence, BerElement(ber::kOctetString, "namingContexts")));
}

TEST_F(LdapClientTest, RequestApi) {
  auto client = Client(false);
  ASSERT_TRUE(client->Bind());
  // One entry, then the final result, both of the request's id.
  client->SendPacket(RootDseSearch());
  std::vector<int> operations;
  std::string entry;
  do {
    const std::string message = client->ReceiveResponse();
    size_t position = 0;
    const std::string_view payload = client->DecodeResponse(message, position);
    operations.push_back(client->ResponseCode());
    if (client->ResponseCode() == op::kSearchResultEntry) entry = payload;
  } while (client->ResponseCode() == op::kSearchResultEntry);
  EXPECT_EQ(operations, (std::vector<int>{op::kSearchResultEntry, op::kSearchResultDone}));
  EXPECT_EQ(client->ResultCode(), 0);
  EXPECT_NE(entry.find(peers_->Field("base_dn")), std::string::npos);
  EXPECT_TRUE(client->Close());
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->Transmission(), lctNone);
}

// The first message of a search answer, read until the final result.
int SearchResultCode(LdapClient& client) {
  client.SendPacket(RootDseSearch());
  do {
    const std::string message = client.ReceiveResponse();
    size_t position = 0;
    client.DecodeResponse(message, position);
  } while (client.ResponseCode() == op::kSearchResultEntry);
  return client.ResultCode();
}

TEST_F(LdapClientTest, ServerRestartTakesTheReconnectionPath) {
  auto user = Client(true, peers_->Field("user_dn"), peers_->Field("user_password"));
  ASSERT_TRUE(user->Bind());
  auto anonymous = Client(false);
  ASSERT_TRUE(anonymous->Bind());
  auto handled = Client(false);
  ASSERT_TRUE(handled->Bind());
  int disconnects = 0;
  handled->onDisconnect = [&disconnects](LdapClient&) { ++disconnects; };
  auto neverBound = Client(false);
  ASSERT_TRUE(neverBound->Connect());

  ASSERT_EQ(peers_->Ask("restart"), "ok");

  // A bound client reconnects, binds again as the same user and sends the request once more.
  EXPECT_FALSE(user->Connected());
  EXPECT_EQ(SearchResultCode(*user), 0) << user->ResultString();
  EXPECT_EQ(user->Seq(), 2);  // the bind again, then the request
  EXPECT_TRUE(user->Bound());
  EXPECT_EQ(user->BoundUser(), peers_->Field("user_dn"));
  EXPECT_EQ(SearchResultCode(*anonymous), 0);

  // A handler replaces the reconnection: the request then fails on the closed connection.
  EXPECT_THROW(SearchResultCode(*handled), ENetSock);
  EXPECT_EQ(disconnects, 1);

  // Nothing to redo for a client that never bound.
  try {
    SearchResultCode(*neverBound);
    ADD_FAILURE() << "sent on a closed connection";
  } catch (const ELdap& failure) {
    EXPECT_STREQ(failure.what(),
                 "TLdapClient.SendPacket: AutoReconnect failed as SendPacket: the connection is closed and no bind "
                 "is known to redo");
  }
}

}  // namespace
}  // namespace rz::ldap
