// The JSON signer and the signature checker with their result texts.
#include "crypto/pelk_signer.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/dates/dates.h"
#include "common/files.h"
#include "common/text/encoding.h"
#include "common/text/text_shape.h"
#include "common/values/json_bridge.h"
#include "common/values/json_writer.h"
#include "crypto/signed_json.h"

namespace rz::crypto {
namespace {

constexpr std::array<const char*, 3> kSignerAttributes = {"signer", "signature_date", "signed_attributes"};
constexpr std::array<const char*, 3> kRequiredAttributes = {"signer", "signed_attributes", "signature_date"};
constexpr DateTimeValue kOneMinute = 1.0 / 1440;

// The names to sign, each once, in the order first given.
class NameList {
 public:
  void Add(const std::string& name) {
    if (seen_.insert(name).second) names_.push_back(name);
  }
  bool Has(const std::string& name) const { return seen_.count(name) != 0; }
  const AttributeNames& Names() const { return names_; }

 private:
  AttributeNames names_;
  std::unordered_set<std::string> seen_;
};

std::string TextMember(const JsonDoc& doc, std::string_view name) {
  const Variant* value = doc.Find(name);
  return value ? value->ToText() : std::string();
}

}  // namespace

PelkSigner::PelkSigner(CryptCertPtr key, X509CertificatesChain chain) : key_(std::move(key)), chain_(std::move(chain)) {
  if (chain_.empty() && key_) {
    X509* held = key_->Certificate();
    std::string pem = held ? X509Certificate::CreateFromX509(ossl::UpRef(held))->GetPem() : std::string();
    chain_.push_back(X509Certificate::Create(pem));
  }
  // Every signer's certificate meets its key here, before anything is signed or written: a
  // signature by another key would verify against no certificate.
  X509* certificate = chain_.empty() ? nullptr : chain_.front()->GetX509();
  EVP_PKEY* privateKey = key_ ? key_->PrivateKey() : nullptr;
  if (certificate && privateKey && !KeyMatchesCertificate(certificate, privateKey))
    throw EPelkException("The private key does not match the certificate " + GetDescription());
  // The signer's certificate, wherever it came from, must allow what is asked of it: a signature
  // its own verifiers refuse (WrongUsage) must never be made and reported as done.
  if (certificate && privateKey && !HasKeyUsage(certificate, KU_DIGITAL_SIGNATURE)) throw RefusedToSign();
}

EPelkException PelkSigner::RefusedToSign() const {
  return EPelkException("Unable to sign: the key refused to sign (" + GetDescription() +
                        "); its certificate must allow digital signatures");
}

CryptCertPtr LoadSignerKey(std::string_view keyText, const SecretText& password, const X509CertificatesChain& chain) {
  // With a chain, the key of its signer, of several the one that belongs to it: a certificate
  // beside the key is not the signer's, whatever its place. Without, the certificate held with
  // the key is the signer (a key alone is refused by the signer for want of one).
  CryptCertPtr key = chain.empty()
                         ? CryptCert::Load(keyText, ContentKind::CertificateWithKey, password)
                         : CryptCert::Load(keyText, ContentKind::PrivateKey, password, chain.front()->GetX509());
  if (!key && chain.empty()) key = CryptCert::Load(keyText, ContentKind::PrivateKey, password);
  if (!key) {
    PemBlocks(keyText);  // a block cut short is no matter of password: raises what is wrong
    throw EPelkBadKeyPassword(
        "Unable to read key data. Either supplied password is wrong or not proper key data (must be PKCS#8 or PKCS#12)");
  }
  return key;
}

std::unique_ptr<PelkSigner> PelkSignerFromFiles(const std::string& certificatePath, const std::string& keyPath,
                                                const SecretText& password) {
  X509CertificatesChain chain =
      LoadCertificateChainData(FileToString(certificatePath, kConfigFileReadLimit), password);
  const SecretText keyText(FileToString(keyPath, kKeyFileReadLimit));
  return std::make_unique<PelkSigner>(LoadSignerKey(keyText.str(), password, chain), std::move(chain));
}

std::string PelkSigner::GetDescription() const {
  if (chain_.empty()) return "Unassigned";
  return chain_.front()->GetSubjectCN() + " issued by " + chain_.front()->GetIssuerText();
}

bool PelkSigner::IsCodeSigning() const { return !chain_.empty() && chain_.front()->IsCodeSigning(); }

std::string PelkSigner::GetCertificatesPem() const { return CertificatesChainToPem(chain_); }

std::string PelkSigner::Sign(std::string_view data) const {
  std::string signature = key_ ? key_->Sign(data) : std::string();
  // Nothing may carry an empty signature as if it had been signed.
  if (signature.empty()) throw RefusedToSign();
  return signature;
}

void PelkSigner::SignJsonDoc(JsonDoc& doc, const AttributeNames& attributes, bool includeCertificate,
                             bool joinAttributes, DateTimeValue date) const {
  if (chain_.empty() || !chain_.front()->GetX509())
    throw EPelkException("Unable to sign: the signer has no certificate");
  // The signature members are gathered apart and written into the document only once the
  // signature exists; the canonical text sees the document as it will be, without copying it.
  std::vector<std::pair<std::string, Variant>> updates;
  auto set = [&updates](const char* name, Variant value) {
    auto found =
        std::find_if(updates.begin(), updates.end(), [name](const auto& update) { return update.first == name; });
    if (found != updates.end())
      found->second = std::move(value);
    else
      updates.emplace_back(name, std::move(value));
  };
  NameList names;
  for (const std::string& name : attributes.empty() ? doc.Names() : attributes)
    if (name != "signature") names.Add(name);
  if (date <= 0) date = NowUtc();
  set("signature_date", Variant::Text(DateTimeToIsoStr(date, false, /*withMicro=*/true)));

  const X509CertificatePtr& signer = chain_.front();
  set("signer", Variant::Text(signer->GetSubjectCN()));
  if (names.Has("signer_fingerprint"))
    set("signer_fingerprint", Variant::Text(signer->GetFingerprint(HashAlgorithm::Sha256)));
  if (includeCertificate || names.Has("signer_certificate")) {
    set("signer_certificate", Variant::Text(GetCertificatesPem()));
    names.Add("signer_certificate");
  } else if (doc.Find("signer_certificate")) {
    set("signer_certificate", Variant::Null());
  }
  for (const char* name : kSignerAttributes) names.Add(name);
  if (joinAttributes) {
    // The checker splits the joined list at every comma, empty pieces kept: a name holding a
    // comma would be listed yet its value never covered. An empty name is a piece like any other
    // (",b,..." lists it first), and the list always ends with the signer's own names, so the
    // joined text is never the lone empty text that stands for no list at all.
    for (const std::string& name : names.Names())
      if (name.find(',') != std::string::npos)
        throw EPelkException("Unable to sign: the member name \"" + name +
                             "\" holds a comma, which a joined signed_attributes cannot list");
    set("signed_attributes", Variant::Text(JoinTexts(names.Names(), ",")));
  } else {
    JsonDoc list = JsonDoc::NewArray();
    for (const std::string& name : names.Names()) list.Add(Variant::Text(name));
    set("signed_attributes", Variant::Document(std::move(list)));
  }

  SignedMembers members = MembersOf(doc);
  for (const auto& [name, value] : updates) {
    ptrdiff_t index = doc.IsObject() ? doc.IndexOf(name) : -1;
    if (index >= 0)
      members[static_cast<size_t>(index)].value = &value;
    else
      members.push_back({name, &value});
  }
  std::string payload;
  try {
    payload = SerializeMembersForSignature(members, names.Names());
  } catch (const ENotSignable& error) {
    throw EPelkException("Unable to sign: " + error.Message());
  }
  set("signature", Variant::Text(Base64Encode(Sign(payload))));
  for (auto& [name, value] : updates) doc.Set(name, std::move(value));
}

void PelkSigner::SignSuperObject(const SuperObjectPtr& object, const AttributeNames& attributes,
                                 bool includeCertificate, bool joinAttributes, DateTimeValue date) const {
  JsonDoc doc = JsonDoc::NewObject();
  SuperObjectToDocVariant(object, doc);
  SignJsonDoc(doc, attributes, includeCertificate, joinAttributes, date);
  DocVariantToSuperObject(doc, object);
}

PelkSignatureChecker::PelkSignatureChecker(std::string_view pemText) : store_(std::make_shared<X509Store>()) {
  PemChain read = ReadChainFromPem(pemText);
  pemFault_ = std::move(read.fault);
  store_->AddCertificates(read.chain, true, false);
}

const X509StorePtr& PelkSignatureChecker::GetStore() {
  if (!store_) store_ = std::make_shared<X509Store>();
  return store_;
}

bool PelkSignatureChecker::CheckDataSignature(std::string_view data, const X509CertificatePtr& certificate,
                                              std::string_view signature, std::string& reason, bool ignoreDates,
                                              DateTimeValue atDate) {
  X509CertificatesChain chain;
  if (certificate) chain.push_back(certificate);
  return CheckChainSignature(data, chain, signature, reason, ignoreDates, atDate, false);
}

bool PelkSignatureChecker::CheckChainSignature(std::string_view data, const X509CertificatesChain& chain,
                                               std::string_view signature, std::string& reason, bool ignoreDates,
                                               DateTimeValue atDate, bool noCheckTime) {
  reason.clear();
  if (!chain.empty()) {
    if (!chain.front()->VerifySignature(data, signature, reason, true, ignoreDates, atDate)) return false;
    X509CertificatePtr trusted;
    return GetStore()->IsTrusted(chain, reason, trusted, noCheckTime);
  }
  std::string failures;
  for (const X509CertificatePtr& authority : GetStore()->GetTrustedCertificates()) {
    std::string why;
    if (authority->VerifySignature(data, signature, why, true, ignoreDates, atDate)) {
      reason =
          "Trusted authority: " + authority->GetSubjectCN() + " (" + authority->GetFingerprint(HashAlgorithm::Sha256) + ")";
      return true;
    }
    failures += authority->GetSubjectCN() + ": " + why + "\r\n";
  }
  reason = failures;
  return false;
}

bool PelkSignatureChecker::CheckJsonSignature(const JsonDoc& doc, std::string& reason, int ttlDays,
                                              const AttributeNames& requiredAttributes, bool noCheckTime) {
  AttributeNames signedNames = SignedAttributeNames(doc.Find("signed_attributes"));
  if (signedNames.empty()) {
    reason = "Missing signed_attributes information.";
    return false;
  }
  std::unordered_set<std::string_view> signedSet(signedNames.begin(), signedNames.end());
  AttributeNames required(kRequiredAttributes.begin(), kRequiredAttributes.end());
  for (const std::string& name : requiredAttributes)
    if (name != "signature") required.push_back(name);
  for (const std::string& name : required)
    if (!signedSet.count(name)) {
      reason = "Attribute " + name + " must be signed";
      return false;
    }

  DateTimeValue signedOn = IsoStrToDateTime(TextMember(doc, "signature_date"));
  if (ttlDays >= 1) {
    DateTimeValue now = NowUtc();
    if (signedOn > now + kOneMinute) {
      reason = "Signature in the past " + DoubleToText(signedOn);
      return false;
    }
    if (now - signedOn > ttlDays) {
      reason = "Signature is too old: " + DoubleToText(signedOn) + ". TTL is " + std::to_string(ttlDays) + "s";
      return false;
    }
  }

  X509CertificatesChain chain = GetStore()->GetCertificatesChainFromFingerprint(
      TextMember(doc, doc.Find("signer_fingerprint") ? "signer_fingerprint" : "signer"));
  const Variant* embedded = doc.Find("signer_certificate");
  if (chain.empty() && embedded && !embedded->IsEmptyOrNull()) chain = LoadCertificatesFromPem(embedded->ToText());

  std::string trust;
  if (!chain.empty()) {
    X509CertificatePtr trusted;
    if (!GetStore()->IsTrusted(chain, trust, trusted, noCheckTime)) {
      reason = "ERROR: Signer " + chain.front()->GetSubjectCN() + " (sha256 " +
               chain.front()->GetFingerprint(HashAlgorithm::Sha256) + ") is not trusted. Reason: " + trust + ".";
      return false;
    }
  }

  std::string payload;
  try {
    payload = SerializeDocForSignature(doc, signedNames);
  } catch (const ENotSignable& error) {
    reason = "ERROR: " + error.Message();
    return false;
  }
  std::string signature = Base64Decode(TextMember(doc, "signature")).value_or(std::string());
  std::string why;
  if (!CheckChainSignature(payload, chain, signature, why, noCheckTime, signedOn, noCheckTime)) {
    reason = "ERROR: Signature can not be checked with supplied trusted certificates. Reason: " + why;
    return false;
  }
  reason = "OK: Signed properly. Signed on:" + DateTimeToIsoStr(signedOn) + " (UTC) " + trust;
  return true;
}

bool PelkSignatureChecker::CheckSuperObjectSignature(const SuperObjectPtr& object, std::string& reason, int ttlDays,
                                                     const AttributeNames& requiredAttributes, bool noCheckTime) {
  JsonDoc doc = JsonDoc::NewObject();
  SuperObjectToDocVariant(object, doc);
  return CheckJsonSignature(doc, reason, ttlDays, requiredAttributes, noCheckTime);
}

}  // namespace rz::crypto
