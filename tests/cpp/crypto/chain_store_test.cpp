// PEM chains and the certificate store: chain verification, partial chains, time checks and the
// verdict cache.
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <filesystem>

#include "common/text/encoding.h"
#include "crypto/certificate_chain_pem.h"
#include "crypto/pelk_signer.h"
#include "crypto/x509_store.h"
#include "pki_fixture.h"

namespace rz::crypto {
namespace {

using testing::Pki;
using ChainTest = Pki;
using StoreTest = Pki;

std::vector<std::string> Names(const X509CertificatesChain& chain) {
  std::vector<std::string> names;
  for (const auto& cert : chain) names.push_back(cert->GetSubjectCN());
  return names;
}

TEST_F(ChainTest, PemBlocksInTextOrder) {
  std::string rsaKey = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  std::string pkcs8Key = Read("leaf.key");
  std::string text = "junk\n" + Read("leaf.crt") + pkcs8Key + Read("intermediate.crt") + rsaKey + Read("root.crt");
  EXPECT_EQ(Names(LoadCertificatesFromPem(text)),
            (std::vector<std::string>{"signer.pelk.test", "Pelk Test Intermediate", "Pelk Test Root"}));
  // Only the certificate blocks; a block not closed by its own end line refuses the text.
  std::string leaf = Read("leaf.crt");
  EXPECT_EQ(Names(LoadCertificatesFromPem("-----END CERTIFICATE-----\n" + leaf)),
            (std::vector<std::string>{"signer.pelk.test"}));
  EXPECT_TRUE(LoadCertificatesFromPem(pkcs8Key).empty());
  std::string cut = leaf.substr(0, leaf.find("-----END"));
  for (const std::string& broken : {cut + "tail", cut + "-----END RSA", leaf + cut})
    EXPECT_THROW(LoadCertificatesFromPem(broken), EPEMFile) << broken;
  EXPECT_THROW(LoadCertificatesFromPem("no pem here"), EPEMFile);
  // A duplicate: twice for the signer's chain, once for a store.
  EXPECT_EQ(LoadCertificatesFromPem(leaf + leaf).size(), 2u);
  EXPECT_EQ(ChainFromPem(leaf + leaf).size(), 1u);
  EXPECT_TRUE(ChainFromPem("not pem").empty());
}

TEST_F(ChainTest, ChainToPemAndPkcs12) {
  EXPECT_EQ(CertificatesChainToPem({}), "");
  auto chain = ChainFromPem(Read("leaf.crt") + Read("intermediate.crt"));
  std::string pem = CertificatesChainToPem(chain);
  EXPECT_EQ(pem, chain[0]->GetPem() + chain[1]->GetPem());
  EXPECT_EQ(Names(ChainFromPem(pem)), Names(chain));

  auto fromP12 = LoadCertificatesFromPkcs12(Read("leaf.p12"), Password());
  ASSERT_EQ(fromP12.size(), 3u);
  EXPECT_EQ(fromP12[0]->GetSubjectCN(), "signer.pelk.test");
  EXPECT_TRUE(LoadCertificatesFromPkcs12(Read("leaf.p12"), "wrong").empty());
  EXPECT_TRUE(LoadCertificatesFromPkcs12("junk", "").empty());

  auto fromFile = ChainFromFile(Path("root.crt"));
  ASSERT_EQ(fromFile.size(), 1u);
  EXPECT_EQ(fromFile[0]->GetFileName(), Path("root.crt"));
  EXPECT_TRUE(ChainFromFile(Path("missing.crt")).empty());
}

TEST_F(ChainTest, CertificateFilesGiveTheSignersChainAndKey) {
  // PEM text, else PKCS#12 opened with the password; a missing file gives no chain.
  EXPECT_EQ(Names(LoadCertificateChainFile(Path("leaf.crt"), {})), (std::vector<std::string>{"signer.pelk.test"}));
  EXPECT_EQ(LoadCertificateChainFile(Path("leaf.p12"), Password()).size(), 3u);
  EXPECT_TRUE(LoadCertificateChainFile(Path("missing.crt"), {}).empty());

  // A key file apart from its certificate file, which may hold keys before its certificates.
  const std::string bundle = Scratch("bundle.crt");
  StringToFile(bundle, Read("stranger.key") + Read("leaf.key") + Read("leaf.crt") + Read("intermediate.crt"));
  EXPECT_EQ(PelkSignerFromFiles(bundle, Path("leaf.enc.key"), Password())->GetCertificatesPem(),
            CertificatesChainToPem(ChainFromFile(bundle)));
  EXPECT_EQ(PelkSignerFromFiles(Path("leaf.crt"), Path("leaf.enc.key"), Password())->GetDescription(),
            "signer.pelk.test issued by " + ChainFromFile(Path("leaf.crt"))[0]->GetIssuerText());
  EXPECT_THROW(PelkSignerFromFiles(Path("leaf.crt"), Path("leaf.enc.key"), SecretText("wrong")), EPelkBadKeyPassword);
}

// The certificate as OpenSSL writes it with trust settings: a "TRUSTED CERTIFICATE" block.
std::string TrustedCertificatePem(const std::string& pem) {
  ossl::BioPtr in = ossl::ReadBio(pem);
  ossl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(cert && X509_add1_trust_object(cert.get(), OBJ_nid2obj(NID_code_sign)) == 1);
  ossl::BioPtr out = ossl::WriteBio();
  EXPECT_EQ(PEM_write_bio_X509_AUX(out.get(), cert.get()), 1);
  return ossl::BioText(out.get());
}

// The certificate block under another label.
std::string Relabelled(std::string pem, const std::string& label) {
  for (const std::string line : {"BEGIN ", "END "}) {
    const std::string from = "-----" + line + "CERTIFICATE-----";
    pem.replace(pem.find(from), from.size(), "-----" + line + label + "-----");
  }
  return pem;
}

// The certificate's DER followed by two more bytes, as a block of `label` in lines of 64 characters.
std::string WithBytesAfterItsDer(const std::string& pem, const std::string& label) {
  const std::string base64 = Base64Encode(*PemBlocks(pem)[0].Der() + std::string(2, '\0'));
  std::string text = "-----BEGIN " + label + "-----\n";
  for (size_t at = 0; at < base64.size(); at += 64) text += base64.substr(at, 64) + "\n";
  return text + "-----END " + label + "-----\n";
}

// The names each reader of certificate text finds in it: the signer's chain, a store, a single
// certificate, a TLS context's own certificate and chain. "!" for a reader that refuses the text.
std::vector<std::vector<std::string>> NamesEachReaderFinds(const std::string& text) {
  std::vector<std::vector<std::string>> found;
  try {
    found.push_back(Names(LoadCertificatesFromPem(text)));
  } catch (const EPEMFile&) {
    found.push_back({"!"});
  }
  X509Store store;
  store.AddPem(text, false, false);
  found.push_back(Names(store.GetCertificates()));
  try {
    found.push_back({X509Certificate::Create(text)->GetSubjectCN()});
  } catch (const EPelkException&) {
    found.push_back({"!"});
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  std::vector<std::string> used;
  auto name = [](X509* cert) { return X509Certificate::CreateFromX509(ossl::UpRef(cert))->GetSubjectCN(); };
  if (UseCertificateChain(context.get(), text).empty()) {
    used.push_back(name(SSL_CTX_get0_certificate(context.get())));
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(context.get(), &chain);
    for (int i = 0; i < sk_X509_num(chain); ++i) used.push_back(name(sk_X509_value(chain, i)));
  } else {
    used.push_back("!");
  }
  found.push_back(used);
  return found;
}

// Signing, verifying and TLS read a certificate text alike: the same blocks, the same labels.
TEST_F(ChainTest, EveryReaderFindsTheSameCertificatesInAText) {
  const std::string root = Read("root.crt"), intermediate = Read("intermediate.crt");
  const std::string rootName = "Pelk Test Root", intermediateName = "Pelk Test Intermediate";
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"a CA bundle with comments between its blocks", "# roots\n" + root + "\n# then\n" + intermediate,
       {rootName, intermediateName}},
      {"trust settings kept with the certificate", TrustedCertificatePem(root) + intermediate,
       {rootName, intermediateName}},
      {"the older label", Relabelled(root, "X509 CERTIFICATE"), {rootName}},
      // Bytes after a plain certificate's DER are no part of it, as OpenSSL's CA file reader has it.
      {"bytes after a certificate's DER", WithBytesAfterItsDer(root, "CERTIFICATE") + intermediate,
       {rootName, intermediateName}},
      {"a line that quotes a begin line", "# -----BEGIN CERTIFICATE----- starts a block\n" + root + intermediate,
       {rootName, intermediateName}},
      {"text before a begin line, which makes its block text", "see: " + root + intermediate, {intermediateName}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> first{c.names.front()};
    EXPECT_EQ(NamesEachReaderFinds(c.text), (std::vector<std::vector<std::string>>{c.names, c.names, first, c.names}))
        << c.what << ":\n" << c.text;
  }
  // A certificate that lost its end line: refused by the readers of the whole text, never read as
  // part of the one after it; the reader of the first certificate reads it, as OpenSSL's does (its
  // Base64 ends at the next begin line's dashes).
  const std::string cut = root.substr(0, root.find("-----END"));
  EXPECT_EQ(NamesEachReaderFinds(cut + intermediate),
            (std::vector<std::vector<std::string>>{{"!"}, {}, {rootName}, {"!"}}));
  // A block that cannot be read after one that can: the readers of the whole text refuse it, a
  // store takes none of it rather than the certificates before the block, and the reader of the
  // first certificate reads that one, as OpenSSL's do.
  const std::string notBase64 = std::string(intermediate).replace(intermediate.size() - 40, 4, "!!!!");
  for (const std::string& unread : {WithBytesAfterItsDer(intermediate, "TRUSTED CERTIFICATE"), notBase64,
                                    intermediate.substr(0, intermediate.find("-----END")) + "-----END CERTIFICATE----- x\n"})
    EXPECT_EQ(NamesEachReaderFinds(root + unread),
              (std::vector<std::vector<std::string>>{{"!"}, {}, {rootName}, {"!"}})) << unread;
}

struct TrustCase {
  const char* name;
  std::vector<const char*> trusted;  // certificates the store trusts
  std::vector<const char*> chain;    // the chain handed in, signer first
  bool noCheckTime;
  bool expected;
};

TEST_F(StoreTest, ChainVerification) {
  const TrustCase cases[] = {
      {"full chain to a trusted root", {"root"}, {"leaf", "intermediate"}, false, true},
      {"missing intermediate", {"root"}, {"leaf"}, false, false},
      {"trusted intermediate alone (partial chain)", {"intermediate"}, {"leaf"}, false, true},
      {"trusted leaf alone", {"leaf"}, {"leaf"}, false, true},
      {"untrusted root", {"root"}, {"stranger", "other_root"}, false, false},
      {"expired signer, time checked", {"root"}, {"expired", "intermediate"}, false, false},
      {"expired signer, no time check", {"root"}, {"expired", "intermediate"}, true, true},
      {"not yet valid signer", {"root"}, {"future", "intermediate"}, false, false},
  };
  for (const TrustCase& c : cases) {
    X509Store store;
    for (const char* name : c.trusted) store.AddPem(Read(std::string(name) + ".crt"), true, false);
    X509CertificatesChain chain;
    for (const char* name : c.chain) chain.push_back(X509Certificate::Create(Read(std::string(name) + ".crt")));
    std::string reason;
    X509CertificatePtr trusted;
    EXPECT_EQ(store.IsTrusted(chain, reason, trusted, c.noCheckTime), c.expected) << c.name << ": " << reason;
    if (c.expected)
      EXPECT_EQ(reason.rfind("Trusted cert: \"", 0), 0u) << c.name;
    else
      EXPECT_NE(reason.find("is not a trusted certificate."), std::string::npos) << c.name;
  }
}

TEST_F(StoreTest, ReasonTextsNameTheCertificate) {
  X509Store store;
  store.AddPem(Read("root.crt"), true, false);
  std::string reason;
  X509CertificatePtr trusted;
  ASSERT_FALSE(store.IsTrusted({X509Certificate::Create(Read("leaf.crt"))}, reason, trusted));
  EXPECT_EQ(reason, "unable to get local issuer certificate \"signer.pelk.test\" is not a trusted certificate.");
  EXPECT_FALSE(store.IsTrusted({}, reason, trusted));
}

TEST_F(StoreTest, VerdictCacheKeepsItsConditions) {
  X509Store store;
  store.AddPem(Read("root.crt"), true, false);
  X509CertificatesChain chain = ChainFromPem(Read("expired.crt") + Read("intermediate.crt"));
  std::string reason;
  X509CertificatePtr trusted;
  // A verdict made without time checks is not served to a caller who checks them, and the
  // reverse; each is served again under its own conditions.
  EXPECT_TRUE(store.IsTrusted(chain, reason, trusted, true));
  EXPECT_FALSE(store.IsTrusted(chain, reason, trusted, false));
  EXPECT_TRUE(store.IsTrusted(chain, reason, trusted, true));
  EXPECT_FALSE(store.IsTrusted({chain[0]}, reason, trusted, true));  // another chain: its own verdict

  // Adding a certificate drops every verdict.
  X509Store other;
  other.AddPem(Read("root.crt"), true, false);
  X509CertificatesChain leafOnly = {X509Certificate::Create(Read("leaf.crt"))};
  EXPECT_FALSE(other.IsTrusted(leafOnly, reason, trusted));
  other.AddPem(Read("intermediate.crt"), false, false);
  EXPECT_TRUE(other.IsTrusted(leafOnly, reason, trusted)) << reason;
}

TEST_F(StoreTest, AddingAndTrustingFirstInTextOrder) {
  X509Store store;
  auto leaf = X509Certificate::Create(Read("leaf.crt"));
  EXPECT_TRUE(store.AddCertificate(leaf, false));
  EXPECT_FALSE(store.AddCertificate(leaf, false));
  EXPECT_TRUE(store.AddCertificate(leaf, true));
  EXPECT_FALSE(store.AddCertificate(leaf, false));  // never untrusts
  EXPECT_EQ(store.GetTrustedFingerprints(), std::vector<std::string>{Read("leaf.sha256")});

  // The first certificate of the text is the anchor, whatever order OpenSSL keeps them in.
  for (const auto& [text, anchor] :
       {std::pair{Read("root.crt") + Read("intermediate.crt"), "Pelk Test Root"},
        std::pair{Read("intermediate.crt") + Read("root.crt"), "Pelk Test Intermediate"}}) {
    X509Store fromText;
    EXPECT_EQ(fromText.AddPem(text, true, false), 2);
    EXPECT_EQ(Names(fromText.GetTrustedCertificates()), std::vector<std::string>{anchor});
    EXPECT_EQ(fromText.GetCertificates().size(), 2u);
  }
  X509Store fromHandles;
  std::vector<ossl::X509Ptr> handles;
  handles.push_back(ossl::UpRef(X509Certificate::Create(Read("leaf.crt"))->GetX509()));
  handles.push_back(ossl::UpRef(X509Certificate::Create(Read("root.crt"))->GetX509()));
  EXPECT_EQ(fromHandles.AddX509Chain(std::move(handles), true, false), 2);
  EXPECT_EQ(Names(fromHandles.GetTrustedCertificates()), std::vector<std::string>{"signer.pelk.test"});
  X509Store empty;
  EXPECT_EQ(empty.AsJsonForDebug(), "{}");
  EXPECT_EQ(store.AsJsonForDebug(), "{\"trusted\":[\"signer.pelk.test (" + Read("leaf.sha256").substr(0, 8) +
                                        ")\"],\"certificates\":[\"signer.pelk.test (" +
                                        Read("leaf.sha256").substr(0, 8) + ")\"]}");
}

TEST_F(StoreTest, ChainsByFingerprintFollowKeyIdentifiers) {
  X509Store store;
  store.AddPem(Read("root.crt") + Read("intermediate.crt") + Read("leaf.crt") + Read("loop_a.crt") + Read("loop_b.crt"),
               true, false);
  EXPECT_EQ(Names(store.GetCertificatesChainFromFingerprint(Read("leaf.sha256"))),
            (std::vector<std::string>{"signer.pelk.test", "Pelk Test Intermediate", "Pelk Test Root"}));
  EXPECT_EQ(Names(store.GetCertificatesChainFromFingerprint(Read("loop_a.sha256"))),
            (std::vector<std::string>{"Loop A", "Loop B"}));
  EXPECT_TRUE(store.GetCertificatesChainFromFingerprint("0000").empty());
  EXPECT_EQ(
      store.GetCertificateBySubjectKeyId(store.GetCertificateByFingerprint(Read("root.sha256"))->GetSubjectKeyId())
          ->GetSubjectCN(),
      "Pelk Test Root");
}

TEST_F(StoreTest, DirectoryReadsCrtAndPemFilesOnly) {
  auto dir = std::filesystem::path(Scratch("store-dir"));
  std::filesystem::create_directories(dir / "sub");
  StringToFile((dir / "a.crt").string(), Read("intermediate.crt") + Read("root.crt"));
  StringToFile((dir / "b.pem").string(), Read("other_root.crt"));
  StringToFile((dir / "c.txt").string(), Read("leaf.crt"));
  StringToFile((dir / "sub" / "d.crt").string(), Read("stranger.crt"));
  auto store = X509Store::CreateFromDirectory(dir.string());
  EXPECT_EQ(Names(store->GetTrustedCertificates()), (std::vector<std::string>{"Pelk Test Intermediate", "Other Root"}));
  EXPECT_EQ(store->GetCertificates().size(), 3u);
  EXPECT_EQ(X509Store::CreateFromDirectory(Path("no-such-dir"))->GetCertificates().size(), 0u);
}

}  // namespace
}  // namespace rz::crypto
