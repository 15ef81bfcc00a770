// The process-wide cache of parsed CA bundles, keyed by path and checked against the file's
// version (its identity, size and times) on each use; a few are kept, the least recently used go
// first.
#include "crypto/ca_store_cache.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/exceptions.h"
#include "common/file_version.h"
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
  FileVersion version;
  StorePtr store;
  uint64_t lastUse = 0;
};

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

class StoreTable {
 public:
  std::map<std::string, CachedStore> byPath;
  uint64_t uses = 0;
  // A forked child starts with no store. Each chain lookup of a handshake takes its store's own
  // lock, and one that a vanished thread of the parent held stays held for ever; the parent's
  // stores are left as they are, never freed by the child, whose freeing could meet that lock too.
  ForkSafeMutex lock{AtFork::Wait, [this] { AbandonInChild(byPath); }};

  // Takes out what no longer answers for its file (rewritten or gone), then the least recently
  // used beyond the bound; the caller frees them once the lock is let go. Called when a store is
  // added: the stat of each kept path costs little beside the parse that came before.
  void Trim(std::vector<StorePtr>& dropped) {
    for (auto it = byPath.begin(); it != byPath.end();)
      it = FileVersionOf(it->first) == it->second.version ? std::next(it) : Take(it, dropped);
    while (byPath.size() > kKeptCAStores) {
      auto oldest = byPath.begin();
      for (auto it = byPath.begin(); it != byPath.end(); ++it)
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      Take(oldest, dropped);
    }
  }

  // Takes the entry of `path` out, if any.
  void Forget(const std::string& path, std::vector<StorePtr>& dropped) {
    if (auto found = byPath.find(path); found != byPath.end()) Take(found, dropped);
  }

 private:
  using Entry = std::map<std::string, CachedStore>::iterator;
  // The connections that use the store hold their own reference: it goes when the last of them does.
  Entry Take(Entry entry, std::vector<StorePtr>& dropped) {
    dropped.push_back(std::move(entry->second.store));
    return byPath.erase(entry);
  }
};

// Made at load, never lazily: see common/fork_safety.h.
NoDestructor<StoreTable> table;

}  // namespace

X509_STORE* GetCachedCAStore(const std::string& caFile) {
  uint64_t size = 0;
  UniqueFd fd;
  try {
    fd = OpenRegularFile(caFile, kConfigFileReadLimit, &size);
  } catch (const EPelkException&) {
    std::vector<StorePtr> dropped;  // a file gone leaves nothing behind; freed after the lock
    std::lock_guard<ForkSafeMutex> guard(table->lock);
    table->Forget(caFile, dropped);
    throw;
  }
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) throw EPelkException("Cannot read file " + caFile);
  const FileVersion version(info);
  {
    std::lock_guard<ForkSafeMutex> guard(table->lock);
    auto found = table->byPath.find(caFile);
    if (found != table->byPath.end() && found->second.version == version) {
      found->second.lastUse = ++table->uses;
      X509_STORE_up_ref(found->second.store.get());
      return found->second.store.get();
    }
  }
  fd.Reset();
  StorePtr store = ParseBundle(caFile, FileToString(caFile, kConfigFileReadLimit));
  X509_STORE_up_ref(store.get());
  X509_STORE* result = store.get();
  std::vector<StorePtr> dropped;  // freed after the lock, last
  std::lock_guard<ForkSafeMutex> guard(table->lock);
  table->Forget(caFile, dropped);
  table->byPath.emplace(caFile, CachedStore{version, std::move(store), ++table->uses});
  table->Trim(dropped);
  return result;
}

size_t CachedCAStoreCount() {
  std::lock_guard<ForkSafeMutex> guard(table->lock);
  return table->byPath.size();
}

}  // namespace rz::crypto
