// The JSON signer and checker: result texts, age limits, required names, chains and the
// superobject forms.
#include "crypto/signed_json.h"

#include <map>

#include "common/utf8_cases.h"
#include "crypto/pelk_signer.h"
#include "crypto/private_key.h"
#include "pki_fixture.h"

namespace rz::crypto {
namespace {

using SignedJsonTest = testing::Pki;

PelkSigner LeafSigner(const std::string& keyPem, const std::string& chainPem) {
  return PelkSigner(CryptCert::Load(keyPem, ContentKind::PrivateKey, ""), LoadCertificatesFromPem(chainPem));
}

JsonDoc Sample() { return JsonDoc::Parse(R"({"package":"tool","version":"1.0","depends":["a","b"]})"); }

TEST_F(SignedJsonTest, SignedDocumentsCheckAgainstTheRoot) {
  PelkSigner signer = LeafSigner(Read("leaf.key"), Read("leaf.crt") + Read("intermediate.crt"));
  EXPECT_EQ(signer.GetDescription(), "signer.pelk.test issued by CN=Pelk Test Intermediate,O=Pelk Tests");
  EXPECT_FALSE(signer.IsCodeSigning());
  PelkSignatureChecker checker(Read("root.crt"));
  for (bool join : {false, true}) {
    JsonDoc doc = Sample();
    signer.SignJsonDoc(doc, {}, true, join, 0);
    std::string reason;
    EXPECT_TRUE(checker.CheckJsonSignature(doc, reason)) << reason;
    EXPECT_EQ(reason.rfind("OK: Signed properly. Signed on:", 0), 0u) << reason;
    EXPECT_NE(reason.find(" (UTC) Trusted cert: \"signer.pelk.test\""), std::string::npos) << reason;
  }
  // Without the chain in the document, the store must know the signer by its fingerprint.
  JsonDoc byFingerprint = Sample();
  signer.SignJsonDoc(byFingerprint, {"package", "version", "signer_fingerprint"}, false, false, 0);
  std::string reason;
  EXPECT_FALSE(checker.CheckJsonSignature(byFingerprint, reason));
  checker.GetStore()->AddPem(Read("intermediate.crt") + Read("leaf.crt"), false, false);
  EXPECT_TRUE(checker.CheckJsonSignature(byFingerprint, reason)) << reason;
}

TEST_F(SignedJsonTest, CheckerReasons) {
  PelkSigner signer = LeafSigner(Read("leaf.key"), Read("leaf.crt") + Read("intermediate.crt"));
  PelkSignatureChecker checker(Read("root.crt"));
  auto reasonFor = [&](JsonDoc doc, int ttlDays, const AttributeNames& required = {}) {
    std::string reason;
    EXPECT_FALSE(checker.CheckJsonSignature(doc, reason, ttlDays, required));
    return reason;
  };
  JsonDoc unsigned_ = Sample();
  EXPECT_EQ(reasonFor(unsigned_, 0), "Missing signed_attributes information.");

  JsonDoc noSigner = Sample();
  signer.SignJsonDoc(noSigner, {}, true, false, 0);
  noSigner.Set("signed_attributes", Variant::Text("package,version,signed_attributes,signature_date"));
  EXPECT_EQ(reasonFor(noSigner, 0), "Attribute signer must be signed");

  JsonDoc signedDoc = Sample();
  signer.SignJsonDoc(signedDoc, {"package"}, true, false, 0);
  EXPECT_EQ(reasonFor(signedDoc, 0, {"version"}), "Attribute version must be signed");

  // Age limits: two days old fails with TTL 1, five minutes ahead fails whatever the TTL.
  DateTimeValue twoDaysAgo = NowUtc() - 2;
  JsonDoc old = Sample();
  signer.SignJsonDoc(old, {}, true, false, twoDaysAgo);
  std::string text = reasonFor(old, 1);
  EXPECT_EQ(text.rfind("Signature is too old: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 11), ". TTL is 1s");
  std::string ignored;
  EXPECT_TRUE(checker.CheckJsonSignature(old, ignored, 0)) << ignored;
  EXPECT_TRUE(checker.CheckJsonSignature(old, ignored, 3)) << ignored;
  JsonDoc ahead = Sample();
  signer.SignJsonDoc(ahead, {}, true, false, NowUtc() + 5.0 / 1440);
  EXPECT_EQ(reasonFor(ahead, 1).rfind("Signature in the past ", 0), 0u);

  JsonDoc changed = Sample();
  signer.SignJsonDoc(changed, {}, true, false, 0);
  changed.Set("version", Variant::Text("2.0"));
  EXPECT_EQ(reasonFor(changed, 0),
            "ERROR: Signature can not be checked with supplied trusted certificates. Reason: Error InvalidSignature");

  JsonDoc notPem = Sample();
  signer.SignJsonDoc(notPem, {}, true, false, 0);
  notPem.Set("signer_certificate", Variant::Text("garbage"));
  std::string reason;
  EXPECT_THROW(checker.CheckJsonSignature(notPem, reason), EPEMFile);
}

TEST_F(SignedJsonTest, ExpiredSignerPassesOnlyWithoutTimeChecks) {
  PelkSigner signer = LeafSigner(Read("expired.key"), Read("expired.crt") + Read("intermediate.crt"));
  PelkSignatureChecker checker(Read("root.crt"));
  JsonDoc doc = Sample();
  signer.SignJsonDoc(doc, {}, true, false, 0);
  std::string reason;
  EXPECT_TRUE(checker.CheckJsonSignature(doc, reason, 0, {}, true)) << reason;
  EXPECT_FALSE(checker.CheckJsonSignature(doc, reason, 0, {}, false));
  EXPECT_NE(reason.find("certificate has expired"), std::string::npos) << reason;
}

TEST_F(SignedJsonTest, SigningFailuresLeaveTheDocumentAlone) {
  JsonDoc doc = Sample();
  JsonDoc before = doc;
  PelkSigner noChain(nullptr, {});
  EXPECT_EQ(noChain.GetDescription(), "Unassigned");
  EXPECT_THROW(noChain.SignJsonDoc(doc, {}, true, false, 0), EPelkException);
  // A signer whose certificate does not allow signatures is refused before anything is signed,
  // whether the certificate is held with the key or comes only in the chain.
  auto refusing = CryptCert::Load(Read("no_usage.crt") + Read("no_usage.key"), ContentKind::CertificateWithKey, "");
  ASSERT_TRUE(refusing);
  EXPECT_THROW(PelkSigner(refusing, {}), EPelkException);
  EXPECT_THROW(PelkSigner(CryptCert::Load(Read("no_usage.key"), ContentKind::PrivateKey, ""),
                          LoadCertificatesFromPem(Read("no_usage.crt") + Read("intermediate.crt"))),
               EPelkException);
  EXPECT_TRUE(doc == before);
  // A key alone with no chain has no certificate to sign as.
  EXPECT_THROW(PelkSigner(CryptCert::Load(Read("leaf.key"), ContentKind::PrivateKey, ""), {}), EPelkException);
}

TEST_F(SignedJsonTest, StaleSignerCertificateBecomesNull) {
  PelkSigner signer = LeafSigner(Read("leaf.key"), Read("leaf.crt"));
  JsonDoc doc = JsonDoc::Parse(R"({"a":1,"signer_certificate":"old"})");
  signer.SignJsonDoc(doc, {"a"}, false, false, 0);
  ASSERT_TRUE(doc.Find("signer_certificate"));
  EXPECT_TRUE(doc.Find("signer_certificate")->IsNull());
  EXPECT_EQ(doc.Names(), (std::vector<std::string>{"a", "signer_certificate", "signature_date", "signer",
                                                   "signed_attributes", "signature"}));
}

TEST_F(SignedJsonTest, SuperObjectsSignAndCheckInPlace) {
  PelkSigner signer = LeafSigner(Read("leaf.key"), Read("leaf.crt") + Read("intermediate.crt"));
  SuperObjectPtr object = SuperObject::Parse(R"({"package":"tool","size":12})");
  signer.SignSuperObject(object, {}, true, true, 0);
  EXPECT_TRUE(object->HasMember("signature"));
  PelkSignatureChecker checker(Read("root.crt"));
  std::string reason;
  EXPECT_TRUE(checker.CheckSuperObjectSignature(object, reason)) << reason;
  object->SetI("size", 13);
  EXPECT_FALSE(checker.CheckSuperObjectSignature(object, reason));
}

TEST_F(SignedJsonTest, DocumentSerialisationAddsMissingNames) {
  JsonDoc doc = JsonDoc::Parse(R"({"b":1,"a":2,"signature":"x","signed_attributes":"a,zz"})");
  EXPECT_EQ(SerializeDocForSignature(doc, {}), R"({"a":2,"zz":null})");
  JsonDoc plain = JsonDoc::Parse(R"({"b":1,"a":2})");
  EXPECT_EQ(SerializeDocForSignature(plain, {}), R"({"a":2,"b":1})");
  EXPECT_EQ(SerializeDocForSignature(plain, {"b", "c"}), R"({"b":1,"c":null})");
}

}  // namespace

// Controls in upper-case hexadecimal, other characters in lower case; a byte that forms no
// character is written as the character of its value.
TEST(SignedJsonText, StringsOverEveryKindOfUtf8) {
  using namespace std::string_view_literals;
  const std::map<std::string_view, std::string_view> expected = {
      {"ascii", "\"A/z~\""sv},
      {"controls", "\"\\u0000\\u0001\\b\\t\\n\\f\\r\\u001B\\u001F\x7F\""sv},
      {"two bytes", "\"\\u0080\\u00e9\\u07ff\""sv},
      {"three bytes", "\"\\u0800\\u20ac\""sv},
      {"non-characters", "\"\\ufdd0\\ufffe\\uffff\""sv},
      {"four bytes", "\"\\ud800\\udc00\\ud83d\\ude00\\udbff\\udfff\""sv},
      {"lone surrogates", "\"\\u00ed\\u00a0\\u0080x\\u00ed\\u00bf\\u00bf\""sv},
      {"surrogate pair in halves", "\"\\u00ed\\u00a0\\u00bd\\u00ed\\u00b8\\u0080\""sv},
      {"overlong two bytes", "\"\\u00c0\\u00af\\u00c1\\u00bf\""sv},
      {"overlong three bytes", "\"\\u00e0\\u0080\\u00af\\u00e0\\u009f\\u00bf\""sv},
      {"overlong four bytes", "\"\\u00f0\\u0080\\u0080\\u00af\\u00f0\\u008f\\u00bf\\u00bf\""sv},
      {"truncated two", "\"a\\u00c3\""sv},
      {"truncated three", "\"a\\u00e2\\u0082\""sv},
      {"truncated four", "\"a\\u00f0\\u009f\\u0098\""sv},
      {"cut short before ascii", "\"\\u00e2\\u0082x\\u00c3\\\"y\""sv},
      {"stray continuation", "\"\\u0080x\\u00bf\\u0080\\u0080\""sv},
      {"above U+10FFFF", "\"\\u00f4\\u0090\\u0080\\u0080\""sv},
      // A lead above F4 starts no character, whatever follows it.
      {"lead F5 to F7", "\"\\u00f5\\u0080\\u0080\\u0080\\u00f7\\u00bf\\u00bf\\u00bf\""sv},
      {"lead F5 with three bytes", "\"\\u00f5\\u0080\\u0080\""sv},
      {"lead F8 and up", "\"\\u00f8\\u0088\\u0080\\u0080\\u0080\\u00fe\\u00ff\""sv},
  };
  for (const auto& [name, bytes] : utf8_cases::kCases) {
    std::string out;
    AppendCanonicalString(out, bytes);
    EXPECT_EQ(out, expected.at(name)) << name;
  }
}

}  // namespace rz::crypto
