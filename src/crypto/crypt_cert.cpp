// Loading certificates and keys through OpenSSL, and the RSA operations over them.
#include "crypto/crypt_cert.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "common/exceptions.h"
#include "common/forced_unwind.h"
#include "common/secret_text.h"
#include "crypto/pem_blocks.h"
#include "crypto/pem_certificates.h"

namespace rz::crypto {
namespace {

// The IV that opens an envelope: EVP_SealInit writes a random one here, and OpenEnvelope reads it
// back from the first 16 bytes.
constexpr size_t kIvSize = 16;
// The fixed part before the sealed key: IV (16) plus data length (4) plus sealed-key length (2)
// gives 22 bytes.
constexpr size_t kEnvelopeHeader = 22;
// Largest data an envelope takes (128 MiB). It fits the 4-byte length field, and OpenEnvelope
// refuses a larger declared length before allocating anything.
constexpr size_t kEnvelopeMaxData = 134217728;

// The password of one key read: asked of its source on OpenSSL's first request, then kept for
// the decoders that follow.
struct AskedPassword {
  // With null or an empty function, no password is ever handed to OpenSSL.
  const KeyPasswordSource* source = nullptr;
  // Set after the first callback, even when the source threw, so that later decoders of the same
  // read reuse `password` without asking again.
  bool asked = false;
  SecretText password;
  std::exception_ptr failure;  // a source that threw: raised once OpenSSL has returned
};

// Hands OpenSSL the password; an empty one gives none, so that OpenSSL never falls back to
// prompting on the terminal for an encrypted key.
int PasswordCallback(char* buffer, int size, int, void* user) {
  auto* state = static_cast<AskedPassword*>(user);
  // With a null state or a buffer with no room, OpenSSL gets zero bytes, that is, no password.
  if (!state || size <= 0) return 0;
  // A forced unwind must pass through. Any other exception is stored and raised later by
  // ReadPrivateKey, because it must not cross OpenSSL's C frames.
  CatchAllButForcedUnwind(
      [state] {
        OutsideOpenSslWork callingOut;  // the source may call into Python or wait
        // Only the first request asks the source. Later requests copy the password kept from it.
        if (!state->asked && state->source && *state->source) state->password = (*state->source)();
      },
      [state] { state->failure = std::current_exception(); });
  state->asked = true;
  // A password longer than OpenSSL's buffer is cut to `size` bytes. An empty one returns 0.
  int length = static_cast<int>(std::min<size_t>(state->password.size(), static_cast<size_t>(size)));
  std::memcpy(buffer, state->password.data(), static_cast<size_t>(length));
  return length;
}

// A reason in this set means an encrypted key that the password did not open, not a malformed
// text. ReadPrivateKey uses it to stop before trying the DER readers.
bool IsBadDecrypt(unsigned long code) {
  int reason = ERR_GET_REASON(code);
  return reason == EVP_R_BAD_DECRYPT || reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ ||
         reason == PEM_R_PROBLEMS_GETTING_PASSWORD || reason == 100 /* PROV_R_BAD_DECRYPT */;
}

// Null when `data` is not one DER certificate. d2i_X509 advances only the local copy of the
// pointer.
ossl::X509Ptr ReadDerCertificate(std::string_view data) {
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  OpenSslWork work;
  return ossl::X509Ptr(d2i_X509(nullptr, &bytes, static_cast<long>(data.size())));
}

// An unencrypted RSA key block, decoded without OpenSSL's generic decoder chain, which costs
// several times the DER decoding itself. Null for any other key, which takes the general path.
ossl::PkeyPtr ReadPlainRsaKey(const PemBlock& block) {
  // A block with headers may be encrypted the traditional way, so it is left to OpenSSL's path,
  // which can ask for the password.
  if ((block.label != "PRIVATE KEY" && block.label != "RSA PRIVATE KEY") || block.HasHeaders()) return nullptr;
  std::optional<std::string> decoded = block.Der();
  if (!decoded || decoded->empty()) return nullptr;
  const SecretText der(std::move(*decoded));
  auto bytes = reinterpret_cast<const unsigned char*>(der.data());
  OpenSslWork work;
  return ossl::PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &bytes, static_cast<long>(der.size())));
}

// The first key block of the text. OpenSSL reads that one block, not the text: it must still
// decrypt a key whose headers say it is encrypted, but not decide on blocks of its own.
ossl::PkeyPtr ReadPemKey(std::string_view data, AskedPassword& password) {
  // Only the first private-key block is decoded, because the loop returns on it whether or not a
  // key results. Blocks of other labels, such as certificates, are skipped.
  for (const PemBlock& block : ScanPem(data, PemReader::OneObject).blocks) {
    if (!block.IsPrivateKey()) continue;
    // Whenever the fast path gives null, OpenSSL's PEM reader gets the same block.
    if (auto key = ReadPlainRsaKey(block)) return key;
    // The bio holds only this block's text, so OpenSSL sees no other block of `data`.
    auto bio = ossl::ReadBio(block.text);
    OpenSslWork work;  // the password callback steps out of it
    return ossl::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, &password));
  }
  // With no private-key block there is also no bad-password mark, so ReadPrivateKey goes on to the
  // DER readers.
  return nullptr;
}

ossl::PkeyPtr ReadDerKey(std::string_view data, AskedPassword& password) {
  auto bio = ossl::ReadBio(data);
  OpenSslWork work;  // the password callback steps out of it
  // PKCS#8 DER comes first, encrypted or plain. The callback is reached only for the encrypted
  // form.
  if (auto key = ossl::PkeyPtr(d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, PasswordCallback, &password)))
    return key;
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Otherwise a traditional DER key, with its type guessed by d2i_AutoPrivateKey.
  return ossl::PkeyPtr(d2i_AutoPrivateKey(nullptr, &bytes, static_cast<long>(data.size())));
}

ossl::PkeyPtr ReadOneKey(std::string_view data, const SecretText& password) {
  // The fixed password is wrapped as a source. Each call gets its own AskedPassword, so with
  // several blocks the password is handed over once per block.
  return ReadPrivateKey(data, [&password] { return password; }).key;
}

// The private-key blocks of a PEM text ("PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE
// KEY"...), in text order.
std::vector<std::string_view> PemKeyBlocks(std::string_view data) {
  std::vector<std::string_view> blocks;
  for (const PemBlock& block : ScanPem(data, PemReader::OneObject).blocks)
    if (block.IsPrivateKey()) blocks.push_back(block.text);
  return blocks;
}

// The key of `data` that belongs to `owner`: a text may hold several, and a signature by another
// than the certificate's key verifies against nothing. Without an owner, or when none belongs to
// it, the first key read, so that the caller can say which certificate it does not match.
ossl::PkeyPtr ReadKeyWithPassword(std::string_view data, const SecretText& password, X509* owner) {
  const std::vector<std::string_view> blocks = PemKeyBlocks(data);
  // With zero or one PEM key block, the whole text goes to ReadPrivateKey, which also covers DER.
  // Its key is returned without checking it against `owner`.
  if (blocks.size() < 2) return ReadOneKey(data, password);
  ossl::PkeyPtr first;
  for (std::string_view block : blocks) {
    // Each block is read alone. A block that fails, through a wrong password or damage, is skipped
    // and the search goes on.
    ossl::PkeyPtr key = ReadOneKey(block, password);
    if (!key) continue;
    if (!owner || KeyMatchesCertificate(owner, key.get())) return key;
    // Only the first readable key is kept as the fallback. Example: block A holds another key and
    // block B the owner's. A is kept, then B matches and is returned.
    if (!first) first = std::move(key);
  }
  // Null only when no block could be read.
  return first;
}

struct Pkcs12Content {
  ossl::X509Ptr cert;
  ossl::PkeyPtr key;
};

// False when `data` is not PKCS#12 or the password does not open it. The extra certificates of the
// bag are not asked for.
bool ReadPkcs12(std::string_view data, const SecretText& password, Pkcs12Content& content) {
  auto bio = ossl::ReadBio(data);
  OpenSslWork work;
  ossl::Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (!p12) return false;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  if (PKCS12_parse(p12.get(), password.str().c_str(), &key, &cert, nullptr) != 1) return false;
  // The handles move into `content` only when the parse succeeded.
  content.cert.reset(cert);
  content.key.reset(key);
  return true;
}

// Reads `bytes` bytes at `offset` as little-endian, and the caller keeps offset+bytes within
// `data`. Example: bytes 10 00 00 00 (hex) give 16.
uint32_t ReadLE(std::string_view data, size_t offset, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(data[offset + i])) << (8 * i);
  return value;
}

// The inverse of ReadLE: writes the low `bytes` bytes of `value`, least significant first. Higher
// bytes are dropped, so the caller keeps values within the field.
void AppendLE(std::string& out, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

const unsigned char* Bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* Bytes(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }

// Both the OAEP digest and MGF1 are SHA-1. EncryptOaep and DecryptOaep share this function, so the
// two sides agree.
bool SetOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
}

}  // namespace

const char* CertValidityName(CertValidity status) {
  static const char* const kNames[] = {
      "Unknown",     "ValidSigned",      "ValidSelfSigned",     "NotSupported",     "BadParameter", "Corrupted",
      "InvalidDate", "UnknownAuthority", "DeprecatedAuthority", "InvalidSignature", "Revoked",      "WrongUsage"};
  // `status` must be one of the twelve enumerators, whose order this table follows.
  return kNames[static_cast<size_t>(status)];
}

bool HasKeyUsage(X509* cert, uint32_t usage) {
  if (!cert) return false;
  auto mask = static_cast<int32_t>(X509_get_key_usage(cert));
  // A mask of 0 is false too, so a usage counts only when the mask is positive and has one of the
  // asked bits.
  return mask > 0 && (static_cast<uint32_t>(mask) & usage) != 0;
}

bool HasExtendedKeyUsage(X509* cert, uint32_t usage) {
  if (!cert) return false;
  auto mask = static_cast<int32_t>(X509_get_extended_key_usage(cert));
  return mask > 0 && (static_cast<uint32_t>(mask) & usage) != 0;
}

bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key) {
  // A null certificate or key counts as no match, without calling OpenSSL.
  bool matches = cert && key && X509_check_private_key(cert, key) == 1;
  // A mismatch leaves entries on OpenSSL's error queue. Clearing them keeps them out of a later
  // TakeErrorText.
  ERR_clear_error();
  return matches;
}

std::shared_ptr<CryptCert> CryptCert::Load(std::string_view data, ContentKind kind, const SecretText& password,
                                           X509* keyOwner) {
  // Built with new because the constructor is private.
  std::shared_ptr<CryptCert> result(new CryptCert());
  Pkcs12Content p12;
  switch (kind) {
    case ContentKind::Certificate:
      // Tried in turn: PEM, then DER, then PKCS#12, which may also bring a key.
      result->cert_ = FirstPemCertificate(data);
      if (!result->cert_) result->cert_ = ReadDerCertificate(data);
      if (!result->cert_ && ReadPkcs12(data, password, p12)) {
        result->cert_ = std::move(p12.cert);
        result->key_ = std::move(p12.key);
      }
      break;
    case ContentKind::CertificateWithKey:
      result->cert_ = FirstPemCertificate(data);
      if (result->cert_)
        result->key_ = ReadKeyWithPassword(data, password, keyOwner ? keyOwner : result->cert_.get());
      // PKCS#12 is tried when no PEM certificate or no key could be read. On success its pair
      // replaces both.
      if ((!result->cert_ || !result->key_) && ReadPkcs12(data, password, p12)) {
        result->cert_ = std::move(p12.cert);
        result->key_ = std::move(p12.key);
      }
      // A certificate without its key fails this kind. Dropping it makes the check below return
      // null.
      if (!result->key_) result->cert_.reset();
      break;
    case ContentKind::PrivateKey:
      result->key_ = ReadKeyWithPassword(data, password, keyOwner);
      // Only the key of a PKCS#12 bag is kept. Its certificate goes away with `p12`.
      if (!result->key_ && ReadPkcs12(data, password, p12)) result->key_ = std::move(p12.key);
      break;
  }
  // Clears whatever the failed attempts queued, so callers see no stale errors.
  ERR_clear_error();
  // Success means a key for PrivateKey and a certificate for the other kinds. For
  // CertificateWithKey, the reset above also ties success to the key.
  if (kind == ContentKind::PrivateKey ? !result->key_ : !result->cert_) return nullptr;
  return result;
}

PrivateKeyRead ReadPrivateKey(std::string_view data, const KeyPasswordSource& password) {
  PrivateKeyRead read;
  AskedPassword asked;
  asked.source = &password;
  // Starting from an empty queue means the loop below inspects only this read's errors.
  ERR_clear_error();
  read.key = ReadPemKey(data, asked);
  // The decoders try every format in turn: a wrong password shows somewhere in the queue.
  for (unsigned long code; !read.key && (code = ERR_peek_error()) != 0; ERR_get_error())
    read.badPassword = read.badPassword || IsBadDecrypt(code);
  // A wrong password or a throwing source stops here, so the DER readers' errors never replace the
  // bad-password mark.
  if (!read.key && !read.badPassword && !asked.failure) {
    read.key = ReadDerKey(data, asked);
    // This text covers only the DER attempt, since the loop above drained the PEM errors.
    if (!read.key) read.error = ossl::TakeErrorText();
  }
  ERR_clear_error();
  // Raised after the queue is cleared. A source's exception wins over any key that was read.
  if (asked.failure) std::rethrow_exception(asked.failure);
  return read;
}

std::shared_ptr<CryptCert> CryptCert::FromX509(ossl::X509Ptr cert) {
  std::shared_ptr<CryptCert> result(new CryptCert());
  // With no key held, PublicKey and Verify use this certificate's key.
  result->cert_ = std::move(cert);
  return result;
}

EVP_PKEY* CryptCert::PublicKey() const {
  // The certificate owns the returned key, and the caller must not free it.
  if (cert_) return X509_get0_pubkey(cert_.get());
  return key_.get();
}

std::string CryptCert::Sign(std::string_view data) const {
  // A key held without a certificate may sign. A held certificate must carry digitalSignature, so
  // one without the key-usage extension makes Sign give empty.
  if (!key_ || (cert_ && !HasKeyUsage(cert_.get(), KU_DIGITAL_SIGNATURE))) return std::string();
  OpenSslWork work;  // the start fetches the algorithms, and a signature may draw random bytes
  ossl::MdCtxPtr ctx = ossl::Made<ossl::MdCtxPtr>(EVP_MD_CTX_new);
  size_t length = 0;
  std::string signature;
  if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx.get(), nullptr, &length, Bytes(data), data.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx.get(), Bytes(signature), &length, Bytes(data), data.size()) == 1)
      signature.resize(length);
    else
      signature.clear();
  }
  ERR_clear_error();
  return signature;
}

CertValidity CryptCert::Verify(std::string_view data, std::string_view signature, bool ignoreDates,
                               DateTimeValue atDate) const {
  // Empty data or an empty signature gives BadParameter before any certificate check.
  if (data.empty() || signature.empty()) return CertValidity::BadParameter;
  if (!cert_) return CertValidity::UnknownAuthority;
  if (!HasKeyUsage(cert_.get(), KU_DIGITAL_SIGNATURE)) return CertValidity::WrongUsage;
  if (!ignoreDates) {
    // An atDate of 0 or less means the current UTC time.
    DateTimeValue at = atDate > 0 ? atDate : NowUtc();
    DateTimeValue notBefore = Asn1TimeToDateTime(X509_get0_notBefore(cert_.get()));
    DateTimeValue notAfter = Asn1TimeToDateTime(X509_get0_notAfter(cert_.get()));
    // The bounds are strict: at exactly notBefore or notAfter the certificate is out of its dates,
    // and this returns DeprecatedAuthority.
    if (!(notBefore < at && at < notAfter)) return CertValidity::DeprecatedAuthority;
  }
  ossl::MdCtxPtr ctx = ossl::Made<ossl::MdCtxPtr>(EVP_MD_CTX_new);
  // PublicKey() is the certificate's key here, since cert_ is non-null.
  bool valid = ctx && ossl::Held(EVP_DigestVerifyInit, ctx.get(), nullptr, EVP_sha256(), nullptr, PublicKey()) == 1 &&
               EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(data), data.size()) == 1;
  ERR_clear_error();
  if (!valid) return CertValidity::InvalidSignature;
  // Self-signed is judged by names only: issuer name equal to subject name.
  return X509_NAME_cmp(X509_get_issuer_name(cert_.get()), X509_get_subject_name(cert_.get())) == 0
             ? CertValidity::ValidSelfSigned
             : CertValidity::ValidSigned;
}

std::string CryptCert::EncryptEnvelope(std::string_view data) const {
  X509* cert = cert_.get();
  // Either dataEncipherment or encipherOnly allows the envelope. A certificate without the
  // key-usage extension allows neither.
  if (!cert || !(HasKeyUsage(cert, KU_DATA_ENCIPHERMENT) || HasKeyUsage(cert, KU_ENCIPHER_ONLY))) return {};
  if (data.empty() || data.size() > kEnvelopeMaxData) return {};
  EVP_PKEY* publicKey = X509_get0_pubkey(cert);
  if (!publicKey) return {};
  ossl::CipherCtxPtr ctx = ossl::Made<ossl::CipherCtxPtr>(EVP_CIPHER_CTX_new);
  // EVP_PKEY_get_size is the largest sealed output, for example 256 bytes for a 2048-bit RSA key.
  // The string is cut to the real length below.
  std::string sealedKey(static_cast<size_t>(EVP_PKEY_get_size(publicKey)), '\0');
  unsigned char iv[kIvSize] = {};
  unsigned char* keys[] = {Bytes(sealedKey)};
  int sealedLength = 0;
  // SealInit draws the AES key, seals it to the public key and writes a random IV into `iv`.
  if (!ctx || ossl::Held(EVP_SealInit, ctx.get(), EVP_aes_128_ctr(), keys, &sealedLength, iv, &publicKey, 1) != 1) {
    ERR_clear_error();
    return {};
  }
  sealedKey.resize(static_cast<size_t>(sealedLength));
  std::string out(reinterpret_cast<const char*>(iv), kIvSize);
  // The data size fits 4 bytes because of the 128 MiB limit.
  AppendLE(out, static_cast<uint32_t>(data.size()), 4);
  AppendLE(out, static_cast<uint32_t>(sealedLength), 2);
  out += sealedKey;
  size_t offset = out.size();
  // Room for the data plus one block of slack. CTR adds no padding, so the resize below keeps
  // header plus data. Example: 1000 bytes under a 2048-bit key give 22 + 256 + 1000 = 1278 bytes.
  out.resize(offset + data.size() + kIvSize);
  int written = 0, last = 0;
  if (EVP_SealUpdate(ctx.get(), Bytes(out) + offset, &written, Bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_SealFinal(ctx.get(), Bytes(out) + offset + written, &last) != 1) {
    ERR_clear_error();
    return {};
  }
  out.resize(offset + static_cast<size_t>(written + last));
  return out;
}

std::string CryptCert::EncryptOaep(std::string_view data) const {
  EVP_PKEY* publicKey = PublicKey();
  OpenSslWork work;  // the start and the padding fetch the algorithms, and the padding draws random bytes
  ossl::PkeyCtxPtr ctx = publicKey ? ossl::Made<ossl::PkeyCtxPtr>(EVP_PKEY_CTX_new, publicKey, nullptr) : nullptr;
  size_t length = 0;
  std::string out;
  if (ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0 && SetOaep(ctx.get()) &&
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, Bytes(data), data.size()) > 0) {
    out.resize(length);
    if (EVP_PKEY_encrypt(ctx.get(), Bytes(out), &length, Bytes(data), data.size()) > 0) {
      out.resize(length);
      return out;
    }
  }
  std::string error = ossl::TakeErrorText();
  throw EPelkException(error.empty() ? "RSA-OAEP encryption failed" : error);
}

std::string CryptCert::Decrypt(std::string_view data) const {
  // With no private key, nothing is tried.
  if (!key_) return {};
  std::string clear = OpenEnvelope(data);
  // When the bytes do not parse or open as an envelope, they are tried as one OAEP block. Clear
  // text that is really empty cannot be told from a failure.
  if (clear.empty()) clear = DecryptOaep(data);
  ERR_clear_error();
  return clear;
}

std::string CryptCert::OpenEnvelope(std::string_view data) const {
  if (data.size() < kEnvelopeHeader) return {};
  // Offsets follow the layout: IV at 0 to 15, data length at 16, sealed-key length at 20, sealed
  // key from 22.
  size_t length = ReadLE(data, 16, 4);
  size_t sealedLength = ReadLE(data, 20, 2);
  // Both declared lengths must fit inside `data`. Bytes after the ciphertext are ignored.
  if (length < 1 || length > kEnvelopeMaxData || data.size() < kEnvelopeHeader + sealedLength + length) return {};
  ossl::CipherCtxPtr ctx = ossl::Made<ossl::CipherCtxPtr>(EVP_CIPHER_CTX_new);
  // The IV is read from the first 16 bytes of `data`.
  if (!ctx || ossl::Held(EVP_OpenInit, ctx.get(), EVP_aes_128_ctr(), Bytes(data) + kEnvelopeHeader,
                         static_cast<int>(sealedLength), Bytes(data), key_.get()) <= 0)
    return {};
  // One block of slack, as in EncryptEnvelope. It is cut back to `length` below.
  std::string clear(length + kIvSize, '\0');
  int written = 0, last = 0;
  // The output must be exactly the declared length, or the envelope counts as not opened.
  if (EVP_OpenUpdate(ctx.get(), Bytes(clear), &written, Bytes(data) + kEnvelopeHeader + sealedLength,
                     static_cast<int>(length)) != 1 ||
      EVP_OpenFinal(ctx.get(), Bytes(clear) + written, &last) != 1 || static_cast<size_t>(written + last) != length)
    return {};
  clear.resize(length);
  return clear;
}

std::string CryptCert::DecryptOaep(std::string_view data) const {
  OpenSslWork work;  // the start and the padding fetch the algorithms, and the key's blinding draws random bytes
  // key_ is non-null here, because Decrypt checks it first.
  ossl::PkeyCtxPtr ctx = ossl::Made<ossl::PkeyCtxPtr>(EVP_PKEY_CTX_new, key_.get(), nullptr);
  size_t length = 0;
  std::string out;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &length, Bytes(data), data.size()) <= 0)
    return {};
  out.resize(length);
  if (EVP_PKEY_decrypt(ctx.get(), Bytes(out), &length, Bytes(data), data.size()) <= 0) return {};
  out.resize(length);
  return out;
}

}  // namespace rz::crypto
