// A fresh key and self-signed certificate for each start of the service.
#include "peercache/peer_cache_tls.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <vector>

#include "common/exceptions.h"
#include "common/text/encoding.h"
#include "crypto/openssl_fork.h"
#include "peercache/peer_cache_random.h"

namespace rz::peercache {
namespace {

[[noreturn]] void Fail(const char* what) { throw EPelkException(std::string("Peer cache: unable to ") + what); }

}  // namespace

std::string PublicKeyPin(EVP_PKEY* key) {
  crypto::OpenSslWork work;  // the key's encoder is fetched, and so is the digest
  int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) Fail("encode the public key");
  std::vector<unsigned char> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  i2d_PUBKEY(key, &out);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string PinnedKeyText(std::string_view pin) { return "sha256//" + Base64Encode(pin); }

TlsIdentity::TlsIdentity(bool kernelTls) {
  crypto::FetchTlsAlgorithms();
  crypto::OpenSslWork work;  // a fork waits for it: see crypto/openssl_fork.h
  crypto::ossl::PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("make a key");
  crypto::ossl::X509Ptr certificate(X509_new());
  if (!certificate) Fail("make a certificate");
  X509* cert = certificate.get();
  X509_NAME* name = X509_get_subject_name(cert);
  // The name says nothing: peers trust the pinned key, never the name.
  if (X509_set_version(cert, 2) != 1 ||
      ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), static_cast<int64_t>(RandomId() >> 1)) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert), -86400) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400) || X509_set_pubkey(cert, key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer cache"), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1 || X509_sign(cert, key.get(), EVP_sha256()) <= 0)
    Fail("sign a certificate");
  context_.reset(SSL_CTX_new(TLS_server_method()));
  if (!context_ || SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context_.get(), cert) != 1 || SSL_CTX_use_PrivateKey(context_.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context_.get()) != 1)
    Fail("set up TLS");
  SSL_CTX_set_mode(context_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_num_tickets(context_.get(), 0);  // each fetch is one connection: nothing to resume
  // Where the kernel offers TLS, files go out by sendfile, encrypted in the kernel without a copy
  // through user space; elsewhere the library quietly keeps encrypting itself.
  if (kernelTls) SSL_CTX_set_options(context_.get(), SSL_OP_ENABLE_KTLS);
  pin_ = PublicKeyPin(key.get());
}

}  // namespace rz::peercache
