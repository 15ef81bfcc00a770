// A fork waits for the OpenSSL work of ours that a thread is inside: the child never finds one of
// OpenSSL's process-wide locks held by a thread it does not have.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <filesystem>
#include <functional>

#include "crypto/ca_store_cache.h"
#include "crypto/certificate_request.h"
#include "crypto/pki_fixture.h"
#include "support/openssl_stop.h"

namespace rz::crypto {
namespace {

class OpenSslFork : public testing::Pki {};

TEST_F(OpenSslFork, ForkWaitsForTheTrustStoreParseAndTheKeyGeneration) {
  const std::string bundle = Scratch("fork-bundle.pem");
  std::filesystem::copy_file(Path("root.crt"), bundle);
  struct Route {
    const char* name;
    std::function<void()> run;
  } routes[] = {
      {"the parse of a CA bundle",
       [&] {
         test::StopInNextOpenSslAllocation();
         X509_STORE_free(GetCachedCAStore(bundle));
       }},
      {"the generation of a key",
       [] {
         test::StopInNextOpenSslAllocation();
         MakeClientKeyRequest("fork", SecretText(std::string_view("secret")));
       }},
  };
  for (const Route& route : routes) EXPECT_TRUE(test::ForkWaitedForOpenSslWork(route.run)) << route.name;
}

}  // namespace
}  // namespace rz::crypto
