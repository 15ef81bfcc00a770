// Certificates and private keys read from files made by python3-cryptography.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "crypto/private_key.h"
#include "pki_fixture.h"
#include "support/file_size_limit.h"

namespace rz::crypto {
namespace {

using testing::Pki;
using CertificateTest = Pki;

TEST_F(CertificateTest, AccessorsGiveOpenSslTextForms) {
  auto leaf = X509Certificate::Create(Read("leaf.crt"));
  auto fromDer = X509Certificate::Create(Read("leaf.der"));
  EXPECT_EQ(leaf->GetFingerprint(HashAlgorithm::Sha256), Read("leaf.sha256"));
  EXPECT_EQ(fromDer->GetFingerprint(HashAlgorithm::Sha256), Read("leaf.sha256"));
  EXPECT_EQ(leaf->GetFingerprint(HashAlgorithm::Sha1).size(), 40u);
  EXPECT_EQ(leaf->GetSubjectCN(), "signer.pelk.test");
  EXPECT_EQ(leaf->GetSubjectO(), "Pelk Tests");
  EXPECT_EQ(leaf->GetSubjectDN(), "CN=signer.pelk.test,O=Pelk Tests");
  EXPECT_EQ(leaf->GetIssuerCN(), "Pelk Test Intermediate");
  EXPECT_EQ(leaf->GetIssuerText(), "CN=Pelk Test Intermediate,O=Pelk Tests");
  EXPECT_EQ(leaf->GetSubjectAltNames(), (std::vector<std::string>{"DNS:signer.pelk.test", "DNS:alt.pelk.test"}));
  EXPECT_EQ(leaf->GetSubjectNameHash().size(), 40u);
  EXPECT_NE(leaf->GetSubjectNameHash(), leaf->GetIssuerNameHash());
  EXPECT_EQ(leaf->GetSerialNumber().find(':'), 2u);

  auto intermediate = X509Certificate::Create(Read("intermediate.crt"));
  EXPECT_EQ(leaf->GetAuthorityKeyId(), intermediate->GetSubjectKeyId());
  EXPECT_EQ(intermediate->GetSubjectKeyId().size(), 59u);  // 20 bytes as "AB:CD:.."

  // The PEM writer: CR LF line ends, 64 characters a line, the same certificate back.
  std::string pem = leaf->GetPem();
  EXPECT_EQ(pem.substr(0, 29), "-----BEGIN CERTIFICATE-----\r\n");
  EXPECT_EQ(pem.find('\n', 29), 29u + 65u);
  EXPECT_EQ(X509Certificate::Create(pem)->GetFingerprint(), leaf->GetFingerprint());
  EXPECT_NE(leaf->AsJsonForDebug().find("\"subject\":\"signer.pelk.test\""), std::string::npos);
}

TEST_F(CertificateTest, UsagesValidityAndSelfSigned) {
  struct Case {
    const char* name;
    bool ca, codeSigning, tlsClient, valid, selfSigned;
  };
  const Case cases[] = {
      {"root", true, false, false, true, true},
      {"intermediate", true, false, false, true, false},
      {"leaf", false, false, true, true, false},
      {"code_signing", false, true, false, true, false},
      {"expired", false, false, false, false, false},
      {"future", false, false, false, false, false},
      // No key identifiers at all counts as self-signed, whatever the names say.
      {"no_usage", false, false, false, true, true},
  };
  for (const Case& c : cases) {
    auto cert = X509Certificate::Create(Read(std::string(c.name) + ".crt"));
    EXPECT_EQ(cert->IsCA(), c.ca) << c.name;
    EXPECT_EQ(cert->IsCodeSigning(), c.codeSigning) << c.name;
    EXPECT_EQ(cert->IsTlsClient(), c.tlsClient) << c.name;
    EXPECT_FALSE(cert->IsTlsServer()) << c.name;
    EXPECT_EQ(cert->IsValid(), c.valid) << c.name;
    EXPECT_EQ(cert->IsSelfSigned(), c.selfSigned) << c.name;
  }
  // Saving with no name rewrites the file the certificate came from, in our CR LF form.
  std::string copy = Scratch("copy.crt");
  StringToFile(copy, Read("leaf.crt"));
  auto fromFile = X509Certificate::CreateFromFile(copy);
  fromFile->SaveToFile("");
  EXPECT_EQ(fromFile->GetFileName(), copy);
  EXPECT_EQ(FileToString(copy), fromFile->GetPem());
  auto empty = X509Certificate::CreateFromX509(nullptr);
  EXPECT_FALSE(empty->IsValid());
  EXPECT_EQ(empty->GetSubjectCN(), "");
  EXPECT_EQ(empty->AsJsonForDebug(), "null");
}

TEST_F(CertificateTest, LoadingFailuresCarryTheirMessages) {
  EXPECT_THROW(
      try { X509Certificate::Create(""); } catch (const EPelkException& e) {
        EXPECT_STREQ(e.what(), "Unable to read certificate/key data. PEM data is empty");
        throw;
      },
      EPelkException);
  EXPECT_THROW(
      try { X509Certificate::Create("junk"); } catch (const EPelkException& e) {
        EXPECT_STREQ(e.what(), "Unable to read certificate/key data. This is not a PEM encoded data");
        throw;
      },
      EPelkException);
  // An encrypted key read as a certificate is PEM that no password opens.
  EXPECT_THROW(X509Certificate::Create(Read("leaf.enc.key"), ContentKind::Certificate, "wrong"), EPelkBadKeyPassword);
  // PKCS#12 opens with its password only; with another it is "not PEM".
  auto fromP12 = X509Certificate::Create(Read("leaf.p12"), ContentKind::Certificate, Password());
  EXPECT_EQ(fromP12->GetFingerprint(), Read("leaf.sha256"));
  try {
    X509Certificate::Create(Read("leaf.p12"), ContentKind::Certificate, "wrong");
    FAIL();
  } catch (const EPelkBadKeyPassword&) {
    FAIL() << "not PEM data";
  } catch (const EPelkException& e) {
    EXPECT_STREQ(e.what(), "Unable to read certificate/key data. This is not a PEM encoded data");
  }
}

TEST_F(CertificateTest, VerifySignatureChecksUsageAndDatesStrictly) {
  RSAPrivateKey key(Read("leaf.key"));
  std::string signature;
  ASSERT_TRUE(key.Sign("data", signature));
  auto leaf = X509Certificate::Create(Read("leaf.crt"));
  std::string reason;
  EXPECT_TRUE(leaf->VerifySignature("data", signature, reason, false, false));
  EXPECT_FALSE(leaf->VerifySignature("datA", signature, reason, false, false));
  EXPECT_EQ(reason, "Error InvalidSignature");
  EXPECT_FALSE(leaf->VerifySignature("", signature, reason, false, false));
  EXPECT_EQ(reason, "Error BadParameter");
  // The signing instant must lie strictly inside the validity period.
  DateTimeValue notBefore = leaf->GetNotBefore();
  EXPECT_FALSE(leaf->VerifySignature("data", signature, reason, false, false, notBefore));
  EXPECT_EQ(reason, "Error DeprecatedAuthority");
  EXPECT_TRUE(leaf->VerifySignature("data", signature, reason, false, false, notBefore + 1.0 / 86400));

  RSAPrivateKey expiredKey(Read("expired.key"));
  ASSERT_TRUE(expiredKey.Sign("data", signature));
  auto expired = X509Certificate::Create(Read("expired.crt"));
  EXPECT_FALSE(expired->VerifySignature("data", signature, reason, false, false));
  EXPECT_EQ(reason, "Error DeprecatedAuthority");
  EXPECT_TRUE(expired->VerifySignature("data", signature, reason, false, true));

  RSAPrivateKey noUsageKey(Read("no_usage.key"));
  ASSERT_TRUE(noUsageKey.Sign("data", signature));
  EXPECT_FALSE(X509Certificate::Create(Read("no_usage.crt"))->VerifySignature("data", signature, reason, true, true));
  EXPECT_EQ(reason, "Error WrongUsage");

  RSAPrivateKey rootKey(Read("root.key"));
  ASSERT_TRUE(rootKey.Sign("data", signature));
  auto root = X509Certificate::Create(Read("root.crt"));
  EXPECT_FALSE(root->VerifySignature("data", signature, reason, false, false));
  EXPECT_EQ(reason, "Error ValidSelfSigned");
  EXPECT_TRUE(root->VerifySignature("data", signature, reason, true, false));
}

TEST_F(CertificateTest, EnvelopeAndOaepOpenWithTheKey) {
  auto leaf = X509Certificate::Create(Read("leaf.crt"));
  RSAPrivateKey key(Read("leaf.key"));
  std::string secret(5000, 'q');
  std::string envelope = leaf->Encrypt(secret, false);
  ASSERT_EQ(envelope.size(), 22u + 256u + secret.size());
  EXPECT_EQ(key.Decrypt(envelope), secret);
  EXPECT_EQ(key.Decrypt(leaf->Encrypt("small", true)), "small");
  EXPECT_EQ(key.Decrypt(std::string(300, '\x07')), "");
  // Refusals: no data-encipherment usage, empty data.
  EXPECT_EQ(X509Certificate::Create(Read("code_signing.crt"))->Encrypt("x", false), "");
  EXPECT_EQ(leaf->Encrypt("", false), "");
}

TEST_F(CertificateTest, PrivateKeyWaitsForItsPassword) {
  RSAPrivateKey pending(Read("leaf.enc.key"));  // encrypted and no password: no error yet
  std::string signature;
  EXPECT_THROW(pending.Sign("data", signature), EPelkBadKeyPassword);

  int calls = 0;
  pending.SetPasswordCallback([&](const std::string&, SecretText&) { return ++calls, false; });
  EXPECT_THROW(pending.Sign("data", signature), EPelkBadKeyPassword);
  EXPECT_EQ(calls, 3);

  // A first wrong answer, then the right one: the key loads, and still signs with SHA-256.
  calls = 0;
  pending.SetPasswordCallback([&](const std::string&, SecretText& password) {
    password = ++calls == 1 ? SecretText("wrong") : Password();
    return true;
  });
  ASSERT_TRUE(pending.Sign("data", signature));
  EXPECT_EQ(calls, 2);
  std::string reason;
  EXPECT_TRUE(X509Certificate::Create(Read("leaf.crt"))->VerifySignature("data", signature, reason, false, false));

  RSAPrivateKey withPassword(Read("leaf.enc.key"), ContentKind::PrivateKey, Password());
  EXPECT_TRUE(withPassword.MatchesCertificate(*X509Certificate::Create(Read("leaf.crt"))));
  EXPECT_FALSE(withPassword.MatchesCertificate(*X509Certificate::Create(Read("root.crt"))));
  EXPECT_THROW(RSAPrivateKey("not a key"), EPelkBadKeyPassword);
  RSAPrivateKey fromP12(Read("leaf.p12"), ContentKind::PrivateKey, Password());
  EXPECT_TRUE(fromP12.MatchesCertificate(*X509Certificate::Create(Read("leaf.crt"))));
  // Data that is not encrypted PEM is decoded, or refused, at once: a certificate is no key.
  EXPECT_THROW(RSAPrivateKey(Read("leaf.der")), EPelkBadKeyPassword);
}

TEST_F(CertificateTest, SavedKeysArePkcs8AndPrivate) {
  RSAPrivateKey key(Read("leaf.enc.key"), ContentKind::PrivateKey, Password());
  std::string clear = key.SaveToPem();  // the stored password was wiped by the load
  EXPECT_EQ(clear.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::string sealed = key.SaveToPem("another");
  EXPECT_EQ(sealed.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(sealed.find('\r'), std::string::npos);
  RSAPrivateKey reloaded(sealed, ContentKind::PrivateKey, "another");
  EXPECT_TRUE(reloaded.MatchesCertificate(*X509Certificate::Create(Read("leaf.crt"))));

  std::string file = Scratch("saved.key");
  StringToFile(file, "old");
  chmod(file.c_str(), 0644);
  key.SaveToFile(file);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(FileToString(file), clear);
  EXPECT_EQ(key.GetFileName(), file);
}

// A save cut short (a full disk) leaves the former file byte for byte, and a save to a link
// leaves the file it names alone.
TEST_F(CertificateTest, ASaveThatFailsLeavesTheFormerFile) {
  auto certificate = X509Certificate::Create(Read("leaf.crt"));
  RSAPrivateKey key(Read("leaf.enc.key"), ContentKind::PrivateKey, Password());
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> saves = {
      {"certificate", [&](const std::string& name) { certificate->SaveToFile(name); }},
      {"key", [&](const std::string& name) { key.SaveToFile(name); }},
  };
  const std::string former(200, 'o'), named = Scratch("named"), link = Scratch("link");
  for (const auto& [what, save] : saves) {
    SCOPED_TRACE(what);
    const std::string file = Scratch("former-" + what);
    StringToFile(file, former);
    {
      test::FileSizeLimit limit(former.size());
      EXPECT_THROW(save(file), EPelkException);
    }
    EXPECT_EQ(FileToString(file), former);

    StringToFile(named, former);
    std::filesystem::remove(link);
    std::filesystem::create_symlink(named, link);
    EXPECT_THROW(save(link), EPelkException);
    EXPECT_EQ(FileToString(named), former);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

}  // namespace
}  // namespace rz::crypto
