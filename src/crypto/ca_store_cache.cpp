// The process-wide cache of parsed CA bundles, keyed by path and checked against the file's
// identity and modification time on each use.
#include "crypto/ca_store_cache.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "crypto/openssl_fork.h"
#include "crypto/ossl.h"
#include "crypto/pem_certificates.h"

namespace rz::crypto {
namespace {

using ossl::StorePtr;

struct CachedStore {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  StorePtr store;
};

bool SameFile(const CachedStore& cached, const struct stat& info) {
  return cached.device == info.st_dev && cached.inode == info.st_ino && cached.size == info.st_size &&
         cached.modified.tv_sec == info.st_mtim.tv_sec && cached.modified.tv_nsec == info.st_mtim.tv_nsec;
}

// Every certificate of the PEM text, read from our own bounded read of the file. A block that
// cannot be read refuses the file, as OpenSSL refuses a CA file: trusting the certificates before
// it alone would fail later connections with no word of why.
StorePtr ParseBundle(const std::string& caFile, const std::string& pem) {
  OpenSslWork work;  // a fork waits for it: see crypto/openssl_fork.h
  const PemCertificates read = ReadPemCertificates(pem);
  if (!read.fault.empty()) throw EPelkException(read.fault + " in " + caFile);
  StorePtr store(X509_STORE_new());
  if (!store) throw EPelkException("Out of memory");
  int count = 0;
  for (const ossl::X509Ptr& certificate : read.certificates)
    if (X509_STORE_add_cert(store.get(), certificate.get()) == 1) ++count;
  ERR_clear_error();
  if (count == 0) throw EPelkException("No CA certificate found in " + caFile);
  return store;
}

}  // namespace

namespace {

// Made at load, never lazily: see common/fork_safety.h.
NoDestructor<ForkSafeMutex> lock(AtFork::Wait);
NoDestructor<std::map<std::string, CachedStore>> cache;

}  // namespace

X509_STORE* GetCachedCAStore(const std::string& caFile) {
  uint64_t size = 0;
  UniqueFd fd = OpenRegularFile(caFile, kConfigFileReadLimit, &size);
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) throw EPelkException("Cannot read file " + caFile);
  {
    std::lock_guard<ForkSafeMutex> guard(*lock);
    auto found = cache->find(caFile);
    if (found != cache->end() && SameFile(found->second, info)) {
      X509_STORE_up_ref(found->second.store.get());
      return found->second.store.get();
    }
  }
  fd.Reset();
  StorePtr store = ParseBundle(caFile, FileToString(caFile, kConfigFileReadLimit));
  X509_STORE_up_ref(store.get());
  X509_STORE* result = store.get();
  std::lock_guard<ForkSafeMutex> guard(*lock);
  (*cache)[caFile] = CachedStore{info.st_dev, info.st_ino, info.st_size, info.st_mtim, std::move(store)};
  return result;
}

}  // namespace rz::crypto
