// The cache of parsed CA bundles: a few stores kept, the least recently used going first, a file
// gone leaving nothing behind, a file rewritten read again, and a forked child that never waits on
// a store of the parent's.
#include "crypto/ca_store_cache.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "crypto/ossl.h"
#include "crypto/pem_certificates.h"
#include "crypto/pki_fixture.h"
#include "support/restored_file.h"
#include "support/slowdown.h"

namespace rz::crypto {
namespace {

class CAStoreCache : public testing::Pki {};

using StoreRef = ossl::StorePtr;

StoreRef Cached(const std::string& path) { return StoreRef(GetCachedCAStore(path)); }

TEST_F(CAStoreCache, KeepsTheMostRecentlyUsedStoresAndNoneOfAFileGone) {
  std::vector<std::string> paths;
  std::vector<StoreRef> held;  // a held reference keeps each address from being reused
  for (size_t i = 0; i < kKeptCAStores; ++i) {
    paths.push_back(Scratch("kept-" + std::to_string(i) + ".pem"));
    std::filesystem::copy_file(Path("root.crt"), paths.back());
    held.push_back(Cached(paths.back()));
  }
  EXPECT_EQ(Cached(paths[0]).get(), held[0].get());  // a hit, and now the most recent
  const std::string newcomer = Scratch("newcomer.pem");
  std::filesystem::copy_file(Path("root.crt"), newcomer);
  Cached(newcomer);
  EXPECT_LE(CachedCAStoreCount(), kKeptCAStores);
  EXPECT_EQ(Cached(paths[0]).get(), held[0].get());
  EXPECT_NE(Cached(paths[1]).get(), held[1].get());  // the least recently used went, and is read again

  // A file gone drops its store at once.
  const size_t before = CachedCAStoreCount();
  std::filesystem::remove(paths[0]);
  EXPECT_THROW(Cached(paths[0]), EPelkException);
  EXPECT_EQ(CachedCAStoreCount(), before - 1);

  // A fresh copy of the bundle for each of thousands of calls, removed after it: the cache stays
  // as small as the files that are still there.
  for (int i = 0; i < 3000; ++i) {
    const std::string copy = Scratch("copy-" + std::to_string(i) + ".pem");
    std::filesystem::copy_file(Path("root.crt"), copy);
    EXPECT_TRUE(Cached(copy));
    std::filesystem::remove(copy);
  }
  EXPECT_LE(CachedCAStoreCount(), kKeptCAStores);
}

bool VerifiedWithTheCachedStore(const std::string& bundle, X509* leaf) {
  StoreRef store = Cached(bundle);
  ossl::StoreCtxPtr context(X509_STORE_CTX_new());
  return X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr) == 1 && X509_verify_cert(context.get()) == 1;
}

// A file rewritten in place at its former size, with its modification time put back, is read
// again: a CA it dropped is no longer trusted.
TEST_F(CAStoreCache, AFileRewrittenInPlaceWithItsTimesPutBackIsReadAgain) {
  const std::string bundle = Scratch("restored.pem");
  std::string trusting = Read("root.crt") + Read("intermediate.crt");
  std::string dropping = Read("intermediate.crt") + Read("leaf.crt");  // the root gone
  test::PadToOneSize(trusting, dropping);
  std::ofstream(bundle) << trusting;
  ossl::X509Ptr leaf = FirstPemCertificate(Read("leaf.crt"));
  ASSERT_TRUE(VerifiedWithTheCachedStore(bundle, leaf.get()));
  test::RewriteInPlaceWithTimesKept(bundle, dropping);
  EXPECT_FALSE(VerifiedWithTheCachedStore(bundle, leaf.get()));
}

// The processor time `pid` has used so far, in clock ticks (user and system: the 14th and 15th
// fields of its stat, counted from the state after the command's closing parenthesis).
long ProcessorTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long total = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) total += std::stol(field);
  return total;
}

// Whether `child` ends with status 0. It counts as hung once its processor time stands still, as
// it does while it waits for a lock no thread of its own will release (a child that runs is only
// slow, as under the sanitizers on a loaded machine), or past a bound on its whole run; it is
// killed then.
bool EndsWell(pid_t child) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto until = now() + test::Stretched(std::chrono::seconds(120));
  auto moved = now();
  long ticks = -1;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (const long seen = ProcessorTicks(child); seen != ticks) {
      ticks = seen;
      moved = now();
    }
    if (now() - moved > test::Stretched(std::chrono::seconds(5)) || now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A handshake's chain lookup takes the lock of the store it verifies with. A child forked while a
// thread of the parent holds it verifies with a store of its own, not the parent's held for ever.
TEST_F(CAStoreCache, AChildForkedWhileAThreadHoldsACachedStoreVerifiesWithAStoreOfItsOwn) {
  const std::string bundle = Scratch("held.pem");
  StringToFile(bundle, Read("root.crt") + Read("intermediate.crt"));
  ossl::X509Ptr leaf = FirstPemCertificate(Read("leaf.crt"));
  ASSERT_TRUE(VerifiedWithTheCachedStore(bundle, leaf.get()));
  StoreRef store = Cached(bundle);
  std::promise<void> locked, forked;
  std::thread holder([&] {
    X509_STORE_lock(store.get());
    locked.set_value();
    forked.get_future().wait();
    X509_STORE_unlock(store.get());
  });
  locked.get_future().wait();
  const pid_t child = ::fork();
  if (child == 0) _exit(VerifiedWithTheCachedStore(bundle, leaf.get()) ? 0 : 1);
  forked.set_value();
  holder.join();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(EndsWell(child));
}

}  // namespace
}  // namespace rz::crypto
