// Client key and certificate signing request generation with OpenSSL.
#include "crypto/certificate_request.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>

#include "common/exceptions.h"
#include "common/text/utf8.h"
#include "crypto/openssl_fork.h"
#include "crypto/ossl.h"

namespace rz::crypto {
namespace {

using ReqPtr = std::unique_ptr<X509_REQ, ossl::Deleter<X509_REQ, X509_REQ_free>>;
inline void FreeExtensions(STACK_OF(X509_EXTENSION) * stack) { sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free); }
using ExtensionStackPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), ossl::Deleter<STACK_OF(X509_EXTENSION), FreeExtensions>>;

[[noreturn]] void Fail(std::string_view step) {
  std::string reason = ossl::TakeErrorText();
  throw EPelkException("Unable to make the certificate request: " + std::string(step) +
                       (reason.empty() ? "" : " (" + reason + ")"));
}

ossl::PkeyPtr NewRsaKey() {
  ossl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) <= 0 || EVP_PKEY_keygen(context.get(), &key) <= 0)
    Fail("key generation");
  return ossl::PkeyPtr(key);
}

void AddExtension(STACK_OF(X509_EXTENSION) * extensions, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (!extension || !sk_X509_EXTENSION_push(extensions, extension)) {
    X509_EXTENSION_free(extension);
    Fail("extensions");
  }
}

}  // namespace

bool FitsCommonName(std::string_view name) {
  if (name.empty() || !IsValidUtf8(name)) return false;
  size_t characters = 0;
  for (char c : name) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return characters <= kMaxCommonNameLength;
}

ClientKeyRequest MakeClientKeyRequest(std::string_view commonName, const SecretText& keyPassword) {
  if (!FitsCommonName(commonName))
    throw EPelkException("The name \"" + std::string(commonName) + "\" cannot be a certificate's common name");
  if (keyPassword.empty()) throw EPelkException("A client key needs a password");

  // Seconds of processor work at most, and a fork waits for it (see crypto/openssl_fork.h): every
  // step of it, the key's, the request's signature and the key's encryption, may take one of
  // OpenSSL's process-wide locks.
  OpenSslWork work;
  ossl::PkeyPtr key = NewRsaKey();
  ReqPtr request(X509_REQ_new());
  if (!request || !X509_REQ_set_version(request.get(), X509_REQ_VERSION_1)) Fail("request");
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  std::string name(commonName);
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                  -1, -1, 0))
    Fail("subject");
  if (!X509_REQ_set_pubkey(request.get(), key.get())) Fail("public key");

  ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
  if (!extensions) Fail("extensions");
  AddExtension(extensions.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(extensions.get(), NID_ext_key_usage, "clientAuth");
  if (!X509_REQ_add_extensions(request.get(), extensions.get())) Fail("extensions");
  if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) Fail("signature");

  ClientKeyRequest result;
  ossl::BioPtr requestBio = ossl::WriteBio();
  if (!PEM_write_bio_X509_REQ(requestBio.get(), request.get())) Fail("request PEM");
  result.csrPem = ossl::BioText(requestBio.get());

  ossl::BioPtr keyBio = ossl::WriteBio();
  if (!PEM_write_bio_PKCS8PrivateKey(keyBio.get(), key.get(), EVP_aes_256_cbc(), keyPassword.data(),
                                     static_cast<int>(keyPassword.size()), nullptr, nullptr))
    Fail("key PEM");
  result.privateKeyPem = SecretText(ossl::BioText(keyBio.get()));
  return result;
}

}  // namespace rz::crypto
