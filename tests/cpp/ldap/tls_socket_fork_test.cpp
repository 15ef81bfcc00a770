// A fork waits for the making of an LDAPS connection's TLS context, its default trust included:
// the child never finds one of OpenSSL's process-wide locks held by a thread it does not have.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/exceptions.h"
#include "crypto/ossl.h"
#include "ldap/tls_socket.h"
#include "support/free_port.h"
#include "support/openssl_stop.h"

namespace rz::ldap {
namespace {

TEST(TlsSocketFork, ForkWaitsForTheMakingOfTheTlsContext) {
  // A server that never answers the handshake: the context is made once the connection is up.
  UniqueFd listener = test::BindAnyPort(SOCK_STREAM);
  const std::string port = std::to_string(test::BoundPort(listener.Get()));
  auto open = [&port] {
    NetTlsContext context;
    context.ignoreCertificateErrors = true;
    try {
      CrtSocket::Open("127.0.0.1", port, 200, true, context);
    } catch (const ENetSock&) {
    }
  };
  open();  // the one-time work before the first context is not the one in question
  EXPECT_TRUE(test::ForkWaitedForOpenSslWork([&open] {
    test::StopInNextOpenSslAllocation();
    open();
  }));
}

// Stops the armed thread in the making of its next certificate, the first of which a connection
// makes as it reads the system's bundle: OpenSSL calls this for each certificate it makes.
thread_local bool stopInNextCertificate = false;
void StopInCertificate(void*, void*, CRYPTO_EX_DATA*, int, long, void*) {
  if (!stopInNextCertificate) return;
  stopInNextCertificate = false;
  test::StopHereUntilForked();
}

// A bundle of one self-signed certificate, for OpenSSL to read as the system's.
std::string WriteBundle() {
  const std::string path = std::filesystem::temp_directory_path() / ("rz-default-trust-" + std::to_string(getpid()));
  crypto::ossl::PkeyPtr key(EVP_EC_gen("P-256"));
  crypto::ossl::X509Ptr certificate(X509_new());
  X509* cert = certificate.get();
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("default trust"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key.get());
  EXPECT_GT(X509_sign(cert, key.get(), EVP_sha256()), 0);
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "w"), fclose);
  EXPECT_TRUE(file && PEM_write_X509(file.get(), cert) == 1);
  return path;
}

TEST(TlsSocketFork, ForkWaitsForTheReadingOfTheDefaultTrust) {
  const std::string bundle = WriteBundle();
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ASSERT_GE(CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, StopInCertificate, nullptr, nullptr), 0);
  UniqueFd listener = test::BindAnyPort(SOCK_STREAM);
  const std::string port = std::to_string(test::BoundPort(listener.Get()));
  auto open = [&port] {
    NetTlsContext context;  // no CA file named: the system's trust
    try {
      CrtSocket::Open("127.0.0.1", port, 200, true, context);
    } catch (const ENetSock&) {
    }
  };
  open();  // the one-time work before the first context is not the one in question
  EXPECT_TRUE(test::ForkWaitedForOpenSslWork([&open] {
    stopInNextCertificate = true;
    open();
  }));
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(bundle);
}

}  // namespace
}  // namespace rz::ldap
