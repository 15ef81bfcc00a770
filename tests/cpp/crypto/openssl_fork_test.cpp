// A fork waits for the OpenSSL work of ours that a thread is inside: the child never finds one of
// OpenSSL's process-wide locks held by a thread it does not have. The rule lives in the crypto
// layer's owners, makers and readers, so each is a row here whatever route reaches it.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "crypto/ca_store_cache.h"
#include "crypto/certificate_request.h"
#include "crypto/openssl_fork.h"
#include "crypto/ossl.h"
#include "crypto/pem_certificates.h"
#include "crypto/pki_fixture.h"
#include "crypto/x509_store.h"
#include "support/openssl_stop.h"
#include "support/slowdown.h"

namespace rz::crypto {
namespace {

class OpenSslFork : public testing::Pki {};

TEST_F(OpenSslFork, ForkWaitsForTheMakingAndFreeingOfOpenSslObjects) {
  const std::string bundle = Scratch("fork-bundle.pem");
  std::filesystem::copy_file(Path("root.crt"), bundle);
  const std::string pem = Read("root.crt");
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
      // A server request's stripped-down bundle: its certificates, and the store of its issuers.
      {"the certificates of a bundle read",
       [&] {
         test::StopInNextOpenSslAllocation();
         ReadPemCertificates(pem);
       }},
      {"a trust store filled from a bundle file",
       [&] {
         X509Store store;
         test::StopInNextOpenSslAllocation();
         store.AddPemFromFile(bundle, false, false);
       }},
      {"a certificate freed",
       [&] {
         ossl::X509Ptr certificate = FirstPemCertificate(pem);
         test::StopInNextOpenSslRelease();
         certificate.reset();
       }},
      // The peer cache's record buffer.
      {"a BIO made",
       [] {
         test::StopInNextOpenSslAllocation();
         ossl::Made<ossl::BioPtr>(BIO_new, BIO_f_buffer());
       }},
  };
  for (const Route& route : routes) EXPECT_TRUE(test::ForkWaitedForOpenSslWork(route.run)) << route.name;
}

// Between two steps of a key generation the thread holds nothing a fork waits for: a fork beside
// it waits for the step under way, not for the whole key.
TEST_F(OpenSslFork, ForkBesideAKeyGenerationDoesNotWaitForTheWholeKey) {
  bool forked = false;
  EXPECT_FALSE(test::ForkWaitedForOpenSslWork([&forked] {
    ossl::PkeyPtr key = MakeClientKey([&forked] {
      if (forked) return;
      forked = true;
      test::StopHereUntilForked();
    });
    EXPECT_TRUE(key);
  }));
}

// Threads that hold the work and come to LetForkIn again and again let a waiting fork in there,
// however many they are: none leaves its work by any other way until the fork has returned.
TEST_F(OpenSslFork, HoldersLetAWaitingForkInAtTheirSteps) {
  std::atomic<bool> forkReturned{false};
  std::atomic<int> holding{0};
  std::atomic<int> leftBeforeTheFork{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i)
    holders.emplace_back([&] {
      OpenSslWork work;
      ++holding;
      // The bound lets a fork that cannot get in return all the same, and the test fail.
      const auto until = std::chrono::steady_clock::now() + rz::test::Stretched(std::chrono::seconds(5));
      while (!forkReturned && std::chrono::steady_clock::now() < until) LetForkIn();
      if (!forkReturned) ++leftBeforeTheFork;
    });
  while (holding < 4) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  forkReturned = true;
  for (std::thread& holder : holders) holder.join();
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(leftBeforeTheFork, 0);
}

}  // namespace
}  // namespace rz::crypto
