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
inline void FreeExtensions(STACK_OF(X509_EXTENSION) * stack) {
  OpenSslWork work;
  sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
}
using ExtensionStackPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), ossl::Deleter<STACK_OF(X509_EXTENSION), FreeExtensions>>;

[[noreturn]] void Fail(std::string_view step) {
  std::string reason = ossl::TakeErrorText();
  throw EPelkException("Unable to make the certificate request: " + std::string(step) +
                       (reason.empty() ? "" : " (" + reason + ")"));
}

// OpenSSL's progress callback, between two prime candidates or two rounds of a primality test:
// OpenSSL holds none of its locks there.
int BetweenKeySteps(EVP_PKEY_CTX* context) noexcept {
  LetForkIn();
  auto* betweenSteps = static_cast<const std::function<void()>*>(EVP_PKEY_CTX_get_app_data(context));
  if (betweenSteps && *betweenSteps) {
    OutsideOpenSslWork between;
    (*betweenSteps)();
  }
  return 1;
}

void AddExtension(STACK_OF(X509_EXTENSION) * extensions, int nid, const char* value) {
  OpenSslWork work;
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (!extension || !sk_X509_EXTENSION_push(extensions, extension)) {
    X509_EXTENSION_free(extension);
    Fail("extensions");
  }
}

}  // namespace

ossl::PkeyPtr MakeClientKey(const std::function<void()>& betweenSteps) {
  // Its first and last steps make the key's objects; the prime search between them lets a
  // waiting fork in at each step (see crypto/openssl_fork.h).
  OpenSslWork work;
  ossl::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) <= 0)
    Fail("key generation");
  EVP_PKEY_CTX_set_app_data(context.get(), const_cast<std::function<void()>*>(&betweenSteps));
  EVP_PKEY_CTX_set_cb(context.get(), BetweenKeySteps);
  if (EVP_PKEY_keygen(context.get(), &key) <= 0) Fail("key generation");
  return ossl::PkeyPtr(key);
}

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

  // Every step may take one of OpenSSL's process-wide locks, so a fork waits for it: the key's
  // own steps (MakeClientKey), the request, its signature and the key's encryption, milliseconds.
  OpenSslWork work;
  ossl::PkeyPtr key = MakeClientKey();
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
