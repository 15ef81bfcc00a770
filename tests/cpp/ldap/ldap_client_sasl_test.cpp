// The client's SASL binds over the wire: DIGEST-MD5 and GSSAPI against slapd with Cyrus SASL and
// the tests' KDC (sealed without TLS, channel-bound with it), and the scripted fake server for
// what slapd never does (proofs in a bind still in progress, the SHA-2 digests, odd layer offers,
// broken frames after the bind).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/loopback_peers.h"
#include "kerberos/principal_names.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_client.h"
#include "ldap/ldap_error.h"
#include "ldap/protocol/ldap_message.h"
#include "packages/test_support.h"

namespace rz::ldap {
namespace {

class LdapClientSaslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new test::LoopbackPeers("peers.serve_sasl_lab");
    // Every Kerberos call of this process goes to the lab's KDC, with the lab user's tickets.
    setenv("KRB5_CONFIG", peers_->Field("krb5_conf").c_str(), 1);
    setenv("KRB5CCNAME", peers_->Field("ccache").c_str(), 1);
    kerberos::SetKeepWholeRealmAsDomain(true);
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  // A client for "localhost" (the name the server's SASL set-up and certificate carry).
  static std::unique_ptr<LdapClient> Client(const std::string& portField, bool tls, std::string user = {},
                                            std::string password = {}) {
    auto client = std::make_unique<LdapClient>();
    LdapClientSettings& settings = client->Settings();
    settings.targetHost = "localhost";
    settings.targetPort = peers_->Field(portField);
    settings.tls = tls;
    settings.userName = std::move(user);
    settings.password = SecretText(std::move(password));
    client->TlsContext().caCertificatesFile = peers_->Field("root");
    return client;
  }
  static std::unique_ptr<LdapClient> KerberosClient(const std::string& portField, bool tls, bool withPassword = true) {
    auto client = withPassword
                      ? Client(portField, tls, peers_->Field("kerberos_user"), peers_->Field("kerberos_password"))
                      : Client(portField, tls);
    client->Settings().kerberosSpn = peers_->Field("spn");
    return client;
  }

  // The identity the server sees, by the "Who am I?" extended operation.
  static std::string WhoAmI(LdapClient& client) {
    const std::string payload = client.SendAndReceive(BerElement(0x77, BerElement(0x80, "1.3.6.1.4.1.4203.1.11.3")));
    EXPECT_EQ(client.ResultCode(), 0) << client.ResultString();
    return ServerSaslCredentials(payload);
  }

  static std::string FakeLog(const std::string& name) {
    return testing::ReadFile(peers_->Field("fake_" + name + "_log"));
  }

  static inline test::LoopbackPeers* peers_ = nullptr;
};

constexpr const char* kAliceDn = "dn:uid=alice,ou=people,dc=rztest,dc=lan";

TEST_F(LdapClientSaslTest, DigestMd5AgainstSlapd) {
  auto client = Client("ldaps_port", true, "alice", peers_->Field("user_password"));
  ASSERT_TRUE(client->BindSaslDigest()) << client->ResultString();
  EXPECT_EQ(client->BoundAs(), lcbDigest);
  EXPECT_EQ(client->BoundUser(), "alice");
  EXPECT_EQ(WhoAmI(*client), kAliceDn);
  EXPECT_FALSE(client->BindSaslDigest());  // already bound
  // A reconnection, and a connection that binds by itself, bind the same way again.
  ASSERT_TRUE(client->Reconnect("test")) << client->ResultString();
  EXPECT_EQ(WhoAmI(*client), kAliceDn);
  auto automatic = Client("ldaps_port", true, "alice", peers_->Field("user_password"));
  automatic->Settings().autoBind = lcbDigest;
  ASSERT_TRUE(automatic->Connect(ConnectMode(lccNoDiscovery))) << automatic->ResultString();
  EXPECT_EQ(automatic->BoundAs(), lcbDigest);
  EXPECT_EQ(WhoAmI(*automatic), kAliceDn);

  auto wrong = Client("ldaps_port", true, "alice", "wrong");
  EXPECT_FALSE(wrong->BindSaslDigest());
  EXPECT_EQ(wrong->ResultCode(), 49);
  EXPECT_FALSE(wrong->Bound());

  // Refused before any network work, with or without a password.
  LdapClient nowhere;
  for (DigestAlgo algo : {DigestAlgo::Undefined, DigestAlgo::Md5, DigestAlgo::Sha256, DigestAlgo::Sha3_256Sess}) {
    try {
      nowhere.BindSaslDigest(algo);
      ADD_FAILURE() << "accepted " << DigestAlgoIdentifier(algo);
    } catch (const ELdap& e) {
      EXPECT_EQ(e.what(),
                "Unsupported TLdapClient.BindSaslDigest(" + std::string(DigestAlgoIdentifier(algo)) + ") algorithm");
    }
  }
  EXPECT_EQ(nowhere.Seq(), 0);
}

TEST_F(LdapClientSaslTest, DigestAgainstScriptedServer) {
  struct Case {
    std::string fake;
    DigestAlgo algo;
    std::string failure;  // empty: bound
  };
  const std::vector<Case> cases = {
      {"digest", DigestAlgo::Md5Sess, ""},
      {"digest", DigestAlgo::Sha256Sess, ""},
      {"digest", DigestAlgo::Sha512_256Sess, ""},
      {"digest_proof_in_progress", DigestAlgo::Md5Sess, ""},
      {"digest_wrong_proof", DigestAlgo::Md5Sess, "Digest: wrong rspauth: the server does not know the password"},
      {"digest_missing_proof", DigestAlgo::Md5Sess, "Digest: the server sent no rspauth"},
      {"digest_no_nonce", DigestAlgo::Md5Sess, "Digest: challenge without nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake + " " + std::string(DigestAlgoIdentifier(c.algo)));
    auto client = Client("fake_" + c.fake + "_port", true, "alice", peers_->Field("digest_password"));
    EXPECT_EQ(client->BindSaslDigest(c.algo), c.failure.empty());
    EXPECT_EQ(client->ResultString(), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(client->BoundAs(), lcbDigest);
    }
  }
  const std::string log = FakeLog("digest");
  EXPECT_NE(log.find("\"mechanism\": \"DIGEST-SHA-512-256\""), std::string::npos);
  EXPECT_NE(log.find("\"digest-uri\": \"ldap/localhost\""), std::string::npos);
}

TEST_F(LdapClientSaslTest, KerberosAgainstSlapd) {
  {  // without TLS the server wants a layer: every later message is sealed
    auto client = KerberosClient("ldap_port", false);
    std::string user;
    ASSERT_TRUE(client->BindSaslKerberos("", &user)) << client->ResultString();
    EXPECT_EQ(user, peers_->Field("realm") + "\\" + peers_->Field("kerberos_user"));
    EXPECT_EQ(client->BoundUser(), user);
    EXPECT_EQ(client->BoundAs(), lcbKerberos);
    EXPECT_EQ(client->Transmission(), lctEncrypted);
    EXPECT_EQ(WhoAmI(*client), kAliceDn);
    // Binding again after a reconnection makes a new context and a new layer.
    ASSERT_TRUE(client->Reconnect("test")) << client->ResultString();
    EXPECT_EQ(client->Transmission(), lctEncrypted);
    EXPECT_EQ(WhoAmI(*client), kAliceDn);
    EXPECT_TRUE(client->Close());
  }
  {
    auto automatic = KerberosClient("ldap_port", false);
    automatic->Settings().autoBind = lcbKerberos;
    ASSERT_TRUE(automatic->Connect(ConnectMode(lccNoDiscovery))) << automatic->ResultString();
    EXPECT_EQ(automatic->Transmission(), lctEncrypted);
    EXPECT_EQ(WhoAmI(*automatic), kAliceDn);
  }
  {  // over TLS, bound to the channel, without a layer; and from the ticket cache
    auto client = KerberosClient("ldaps_port", true, /*withPassword=*/false);
    ASSERT_TRUE(client->BindSaslKerberos()) << client->ResultString();
    EXPECT_EQ(WhoAmI(*client), kAliceDn);
  }
  {
    auto client = KerberosClient("ldap_port", false);
    client->Settings().password = SecretText(std::string("wrong"));
    EXPECT_FALSE(client->BindSaslKerberos());
    EXPECT_EQ(client->ResultString().rfind("Kerberos EGssapiError: ", 0), 0u) << client->ResultString();
    EXPECT_EQ(client->ResultCode(), -1);
  }
  {  // the default principal is written back to the settings (and is not the one this KDC knows)
    auto client = KerberosClient("ldap_port", false);
    client->Settings().kerberosSpn.clear();
    client->Settings().kerberosDn = "rztest.local";
    EXPECT_FALSE(client->BindSaslKerberos());
    EXPECT_EQ(client->Settings().kerberosSpn, "LDAP/localhost@RZTEST.LOCAL");
  }
}

TEST_F(LdapClientSaslTest, KerberosAgainstScriptedServer) {
  struct Case {
    std::string fake;
    bool tls;
    std::string failure;  // empty: bound
    std::string choice;   // the layer answer the server received
  };
  const std::vector<Case> cases = {
      {"sealed", false, "", "04010000"},
      {"tls", true, "", "00000000"},
      {"spnego_hint", false, "", "04010000"},  // answers a bind without a token with a SPNEGO hint
      {"wrapped_form", true, "", "04008000"},
      {"integrity_only", false, "Kerberos: Unsupported [kslIntegrity] method(s)", ""},
      {"early_success", false, "Kerberos: aborted SASL handshake", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    auto client = KerberosClient("fake_" + c.fake + "_port", c.tls);
    EXPECT_EQ(client->BindSaslKerberos(), c.failure.empty());
    EXPECT_EQ(client->ResultString(), c.failure);
    if (!c.failure.empty()) continue;
    EXPECT_NE(FakeLog(c.fake).find("\"choice\": \"" + c.choice + "\""), std::string::npos) << FakeLog(c.fake);
    WhoAmI(*client);
    const bool sealed = c.choice.rfind("04", 0) == 0;
    EXPECT_NE(FakeLog(c.fake).find(std::string("{\"op\": \"77\", \"sealed\": ") + (sealed ? "true" : "false")),
              std::string::npos)
        << FakeLog(c.fake);
  }
  for (const std::string fake : {"oversize_frame", "unsealed_reply"}) {
    SCOPED_TRACE(fake);
    auto client = KerberosClient("fake_" + fake + "_port", false);
    ASSERT_TRUE(client->BindSaslKerberos()) << client->ResultString();
    client->SendAndReceive(BerElement(0x77, BerElement(0x80, "1.3.6.1.4.1.4203.1.11.3")));
    EXPECT_EQ(client->ResultCode(), -1);
    EXPECT_EQ(client->ResultString(), "Malformated response: missing ASN.1 SEQ");
  }
}

}  // namespace
}  // namespace rz::ldap
