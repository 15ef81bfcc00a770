// X.509 certificate accessors over OpenSSL, in the exact text forms the rest of the system compares.
#include "crypto/x509_certificate.h"

#include <openssl/x509v3.h>

#include "common/exception_message.h"
#include "common/files.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/values/json_writer.h"
#include "crypto/pem_blocks.h"

namespace rz::crypto {
namespace {

// Drops only the escaping of bytes above 0x7F, so non-ASCII characters print as UTF-8 rather than
// backslash escapes. DN texts meant for comparison use the full XN_FLAG_RFC2253.
constexpr unsigned long kRfc2253Unescaped = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;

std::string NameText(const X509_NAME* name, unsigned long flags) {
  if (!name) return std::string();
  auto bio = ossl::WriteBio();
  X509_NAME_print_ex(bio.get(), name, 0, flags);
  return ossl::BioText(bio.get());
}

// The value of the first "attribute=value" pair of an RFC 2253 text whose attribute is `name`;
// the value runs to the next "," or "/".
std::string AttributeValue(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = text.find(',', pos);
    if (next == std::string_view::npos) next = text.size();
    std::string_view pair = text.substr(pos, next - pos);
    size_t equal = pair.find('=');
    if (equal != std::string_view::npos && std::string(TrimAscii(pair.substr(0, equal), TrimSet::BlanksAndControls)) == name) {
      std::string_view value = pair.substr(equal + 1);
      return std::string(TrimAscii(value.substr(0, value.find('/')), TrimSet::BlanksAndControls));
    }
    pos = next + 1;
  }
  return std::string();
}

// Prints the first extension with this NID. It returns empty when there is no certificate, the
// extension is absent, or printing fails.
std::string ExtensionText(X509* cert, int nid) {
  if (!cert) return std::string();
  int index = X509_get_ext_by_NID(cert, nid, -1);
  X509_EXTENSION* extension = index >= 0 ? X509_get_ext(cert, index) : nullptr;
  if (!extension) return std::string();
  auto bio = ossl::WriteBio();
  if (X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) return std::string();
  return ossl::BioText(bio.get());
}

// Runs DigestHex with SHA-1 over the DER bytes of the name. i2d allocates those bytes, and
// OPENSSL_free releases them after they are copied.
std::string NameHash(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int length = name ? i2d_X509_NAME(name, &der) : -1;
  if (length < 0) return std::string();
  std::string encoded(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return DigestHex(HashAlgorithm::Sha1, encoded);
}

}  // namespace

bool LooksLikePem(std::string_view data) { return HasPemBeginLine(data); }

void CertificateWrapper::Clear() {
  crypt_.reset();
  fileName_.clear();
}

// Clears first, so a failure leaves neither an old certificate nor a file name. PEM input is
// passed through PemBlocks, which raises for a cut-short block; otherwise a wrong password or a
// wrong key format is reported. Non-PEM input gets its own message.
void CertificateWrapper::LoadFromData(std::string_view data, ContentKind kind, const SecretText& password) {
  Clear();
  if (data.empty()) throw EPelkException("Unable to read certificate/key data. PEM data is empty");
  crypt_ = CryptCert::Load(data, kind, password);
  if (crypt_) return;
  if (LooksLikePem(data)) {
    PemBlocks(data);  // a block cut short is no matter of password: raises what is wrong
    throw EPelkBadKeyPassword(
        "Unable to read key data. Either supplied password is wrong or not proper key data (must be PKCS#8 or "
        "PKCS#12)");
  }
  throw EPelkException("Unable to read certificate/key data. This is not a PEM encoded data");
}

// The subject is the CN, or else the first "DNS:" alternative name without its prefix. With no
// certificate, subject and issuer stay empty, and the fingerprint is SHA-256 of empty input.
// Errors come back as "error: ..." text instead of being thrown.
std::string CertificateWrapper::AsJsonForDebug() {
  try {
    CryptCertPtr crypt = GetCryptCert();
    if (!crypt) return "null";
    std::string subject, issuer, fingerprint;
    if (X509* cert = crypt->Certificate()) {
      // UpRef gives the wrapper its own reference, while crypt keeps the original.
      auto wrapped = X509Certificate::CreateFromX509(ossl::UpRef(cert));
      subject = wrapped->GetSubjectCN();
      if (subject.empty()) {
        for (const std::string& name : wrapped->GetSubjectAltNames())
          if (name.rfind("DNS:", 0) == 0) {
            subject = name.substr(4);
            break;
          }
      }
      issuer = wrapped->GetIssuerText();
      fingerprint = wrapped->GetFingerprint(HashAlgorithm::Sha256);
    } else {
      fingerprint = DigestHex(HashAlgorithm::Sha256, "");
    }
    std::string json = "{\"subject\":";
    AppendJsonString(json, subject);
    json += ",\"issuer\":";
    AppendJsonString(json, issuer);
    json += ",\"fingerprint\":";
    AppendJsonString(json, fingerprint);
    json += '}';
    return json;
  } catch (const std::exception& failure) {
    return std::string("error: ").append(MessageOf(failure));
  }
}

X509CertificatePtr X509Certificate::Create(std::string_view data, ContentKind kind, const SecretText& password) {
  auto cert = std::make_shared<X509Certificate>();
  cert->LoadFromData(data, kind, password);
  return cert;
}

X509CertificatePtr X509Certificate::CreateFromFile(const std::string& fileName, ContentKind kind,
                                                   const SecretText& password) {
  // The file name is set after loading, since LoadFromData's Clear would erase it.
  auto cert = Create(FileToString(fileName, kConfigFileReadLimit), kind, password);
  cert->fileName_ = fileName;
  return cert;
}

X509CertificatePtr X509Certificate::CreateFromX509(ossl::X509Ptr handle) {
  auto cert = std::make_shared<X509Certificate>();
  // A null handle yields an empty certificate object, not a null pointer.
  if (handle) cert->crypt_ = CryptCert::FromX509(std::move(handle));
  return cert;
}

X509CertificatePtr NewCertificateFromFile(const std::string& fileName) {
  return X509Certificate::CreateFromFile(fileName);
}

ossl::PkeyPtr X509Certificate::GetPKey() const {
  X509* cert = GetX509();
  // X509_get_pubkey returns a new reference, which PkeyPtr releases.
  return ossl::PkeyPtr(cert ? X509_get_pubkey(cert) : nullptr);
}

std::string X509Certificate::GetDer() const {
  X509* cert = GetX509();
  unsigned char* der = nullptr;
  int length = cert ? i2d_X509(cert, &der) : -1;
  if (length < 0) return std::string();
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Writes PEM with CRLF line ends and 64-character lines: 1000 DER bytes give 1336 Base64
// characters, which is 20 full lines and one of 56.
std::string X509Certificate::GetPem() const {
  std::string der = GetDer();
  if (der.empty()) return std::string();
  std::string base64 = Base64Encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
  for (size_t i = 0; i < base64.size(); i += 64) {
    pem.append(base64, i, 64);
    pem += "\r\n";
  }
  pem += "-----END CERTIFICATE-----\r\n";
  return pem;
}

// An empty name reuses the stored one. fileName_ changes only after the write succeeds.
void X509Certificate::SaveToFile(const std::string& fileName) {
  const std::string target = fileName.empty() ? fileName_ : fileName;
  // Written aside and renamed over the old file: a failed save leaves it whole, and a link put in
  // its place is refused rather than written through.
  WriteFileAtomically(target, GetPem(), ExistingLink::kRefuse);
  fileName_ = target;
}

bool X509Certificate::VerifySignature(std::string_view data, std::string_view signature, std::string& reason,
                                      bool acceptSelfSigned, bool ignoreDates, DateTimeValue atDate) const {
  reason.clear();
  // Without a certificate, the status is UnknownAuthority. A self-signed certificate passes only
  // when acceptSelfSigned is set, and every failure puts "Error " and the status name in reason.
  CertValidity status = crypt_ ? crypt_->Verify(data, signature, ignoreDates, atDate) : CertValidity::UnknownAuthority;
  if (status == CertValidity::ValidSigned || (status == CertValidity::ValidSelfSigned && acceptSelfSigned)) return true;
  reason = std::string("Error ") + CertValidityName(status);
  return false;
}

// raw selects OAEP; otherwise an envelope is used. Empty when there is no certificate.
std::string X509Certificate::Encrypt(std::string_view data, bool raw) const {
  if (!crypt_ || !GetX509()) return std::string();
  return raw ? crypt_->EncryptOaep(data) : crypt_->EncryptEnvelope(data);
}

bool X509Certificate::IsValidAt(DateTimeValue at) const {
  if (!GetX509()) return false;
  DateTimeValue notAfter = GetNotAfter(), notBefore = GetNotBefore();
  // A bound of 0 or below, meaning absent or unreadable, is not checked. Both ends are exclusive,
  // so a time equal to notBefore is invalid.
  return (notAfter <= 0 || at < notAfter) && (notBefore <= 0 || at > notBefore);
}

bool X509Certificate::IsValid() const { return IsValidAt(NowUtc()); }

bool X509Certificate::IsCA() const {
  X509* cert = GetX509();
  if (!cert) return false;
  OpenSslWork work;  // the extension is decoded into an object of its own
  // The decoded extension belongs to this function and is freed after its ca flag is read. When
  // the extension is absent, the result is false.
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  bool ca = constraints && constraints->ca;
  BASIC_CONSTRAINTS_free(constraints);
  return ca;
}

bool X509Certificate::IsCodeSigning() const { return HasExtendedKeyUsage(GetX509(), XKU_CODE_SIGN); }
bool X509Certificate::IsTlsServer() const { return HasExtendedKeyUsage(GetX509(), XKU_SSL_SERVER); }
bool X509Certificate::IsTlsClient() const { return HasExtendedKeyUsage(GetX509(), XKU_SSL_CLIENT); }

// Equal key identifiers answer yes, and an authority key id that differs answers no. The subject
// and issuer DNs decide only when there is no authority key id but a subject key id.
bool X509Certificate::IsSelfSigned() const {
  if (!GetX509()) return false;
  std::string authority = GetAuthorityKeyId();
  if (authority == GetSubjectKeyId()) return true;
  if (!authority.empty()) return false;
  return GetSubjectDN() == GetIssuerDN();
}

std::string X509Certificate::GetSerialNumber() const {
  X509* cert = GetX509();
  const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
  if (!serial) return std::string();
  // The serial's raw content bytes are turned into hex pairs, most significant byte first.
  return HexPairs(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                                   static_cast<size_t>(ASN1_STRING_length(serial))));
}

// Splits the printed extension at commas, spaces and control characters: "DNS:a.example,
// DNS:b.example" gives {"DNS:a.example", "DNS:b.example"}.
std::vector<std::string> X509Certificate::GetSubjectAltNames() const {
  std::vector<std::string> names;
  std::string text = ExtensionText(GetX509(), NID_subject_alt_name);
  std::string token;
  for (char c : text) {
    if (c == ',' || static_cast<unsigned char>(c) < '!') {
      if (!token.empty()) names.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) names.push_back(std::move(token));
  return names;
}

DateTimeValue X509Certificate::GetNotBefore() const {
  X509* cert = GetX509();
  // Returns 0 when there is no certificate, like an absent date.
  return cert ? Asn1TimeToDateTime(X509_get0_notBefore(cert)) : 0;
}

DateTimeValue X509Certificate::GetNotAfter() const {
  X509* cert = GetX509();
  return cert ? Asn1TimeToDateTime(X509_get0_notAfter(cert)) : 0;
}

std::string X509Certificate::GetSubjectCN() const {
  X509* cert = GetX509();
  // Uses the unescaped text, so a non-ASCII CN comes back as UTF-8.
  return cert ? AttributeValue(NameText(X509_get_subject_name(cert), kRfc2253Unescaped), "CN") : std::string();
}

std::string X509Certificate::GetSubjectO() const {
  X509* cert = GetX509();
  return cert ? AttributeValue(NameText(X509_get_subject_name(cert), kRfc2253Unescaped), "O") : std::string();
}

std::string X509Certificate::GetSubjectDN() const {
  X509* cert = GetX509();
  // Uses full RFC 2253 escaping; IsSelfSigned compares this text with GetIssuerDN.
  return cert ? NameText(X509_get_subject_name(cert), XN_FLAG_RFC2253) : std::string();
}

std::string X509Certificate::GetIssuerCN() const {
  X509* cert = GetX509();
  return cert ? AttributeValue(NameText(X509_get_issuer_name(cert), kRfc2253Unescaped), "CN") : std::string();
}

std::string X509Certificate::GetIssuerDN() const {
  X509* cert = GetX509();
  return cert ? NameText(X509_get_issuer_name(cert), XN_FLAG_RFC2253) : std::string();
}

std::string X509Certificate::GetIssuerText() const {
  X509* cert = GetX509();
  // Gives the whole issuer name unescaped, the form AsJsonForDebug shows.
  return cert ? NameText(X509_get_issuer_name(cert), kRfc2253Unescaped) : std::string();
}

std::string X509Certificate::GetSubjectNameHash() const {
  X509* cert = GetX509();
  return cert ? NameHash(X509_get_subject_name(cert)) : std::string();
}

std::string X509Certificate::GetIssuerNameHash() const {
  X509* cert = GetX509();
  return cert ? NameHash(X509_get_issuer_name(cert)) : std::string();
}

std::string X509Certificate::GetFingerprint(HashAlgorithm algo) const {
  X509* cert = GetX509();
  const EVP_MD* md = DigestFor(algo);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Gives lowercase hex of the digest over the DER encoding. It is empty when there is no
  // certificate or the algorithm has no digest.
  if (!cert || !md || ossl::Held(X509_digest, cert, md, digest, &length) != 1) return std::string();
  return HexLower(std::string_view(reinterpret_cast<char*>(digest), length));
}

std::string X509Certificate::GetSubjectKeyId() const {
  // Returns the key id as OpenSSL prints it, with surrounding blanks trimmed.
  return std::string(TrimAscii(ExtensionText(GetX509(), NID_subject_key_identifier), TrimSet::BlanksAndControls));
}

std::string X509Certificate::GetAuthorityKeyId() const {
  std::string text = ExtensionText(GetX509(), NID_authority_key_identifier);
  // The printed form may start with "keyid:" and go on to further lines. Only the first line's id
  // is kept, in the same form as GetSubjectKeyId, so IsSelfSigned can compare the two.
  if (StartsWithTextAscii(text, "keyid:")) text.erase(0, 6);
  return std::string(TrimAscii(text.substr(0, text.find('\n')), TrimSet::BlanksAndControls));
}

}  // namespace rz::crypto
