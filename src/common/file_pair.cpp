// Pairs of files replaced, deleted and read under one lock per pair.
#include "common/file_pair.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/keyed_mutexes.h"
#include "common/no_destructor.h"

namespace rz {
namespace {

// The lock of every pair, and the pairs deleted since they were last written. A pair is known by
// both its names: a zero byte cannot be part of either.
struct PairRegistry {
  KeyedMutexes locks;
  ForkSafeMutex withdrawnLock{AtFork::Wait};
  std::set<std::string> withdrawn;
};

// Never destroyed: threads still reading a pair may outlive the process's static destructors.
// Made at load, never lazily: see common/fork_safety.h.
NoDestructor<PairRegistry> registry;

PairRegistry& Registry() { return *registry; }

std::string KeyOf(const FilePair& names) { return names.first + '\0' + names.second; }

void MarkWithdrawn(const std::string& key, bool withdrawn) {
  PairRegistry& registry = Registry();
  std::lock_guard<ForkSafeMutex> guard(registry.withdrawnLock);
  if (withdrawn) registry.withdrawn.insert(key);
  else registry.withdrawn.erase(key);
}

bool IsWithdrawn(const std::string& key) {
  PairRegistry& registry = Registry();
  std::lock_guard<ForkSafeMutex> guard(registry.withdrawnLock);
  return registry.withdrawn.count(key) != 0;
}

// The file's content, or why it could not be read; `missing` tells a name with no file.
std::string ReadOne(const std::string& name, uint64_t maxSize, std::string& error, bool& missing) {
  try {
    std::optional<std::string> content = TryFileToString(name, maxSize);
    if (content) return std::move(*content);
    missing = errno == ENOENT;
    ThrowFileError("Cannot open file", name);
  } catch (const EPelkException& failure) {
    error = failure.what();
  }
  return std::string();
}

}  // namespace

void ReplaceFilePair(const FilePair& names, std::string_view firstContent, std::string_view secondContent) {
  AtomicFileWriter first(names.first, ExistingLink::kRefuse, 0600);
  AtomicFileWriter second(names.second, ExistingLink::kRefuse, 0600);
  for (AtomicFileWriter* writer : {&first, &second}) writer->KeepOwnerOnly();
  first.Write(firstContent);
  second.Write(secondContent);
  // Both on the disk before either is renamed: a flush that fails leaves the old pair whole.
  first.Flush();
  second.Flush();
  std::string key = KeyOf(names);
  std::shared_ptr<std::mutex> pairLock = Registry().locks.For(key);
  std::lock_guard<std::mutex> guard(*pairLock);
  // A reader between the two renames is kept out by the lock. Should the certificate's rename
  // fail, the new key goes again, from the folder it was written to (its path may lead elsewhere
  // by now): the new key beside the old certificate would read as a pair that cannot work.
  second.Commit();
  try {
    first.Commit();
  } catch (const EPelkException& failure) {
    if (!second.Withdraw())
      throw EPelkException(std::string(failure.what()) + "; the new " + names.second + " is left beside the old " +
                           names.first);
    throw;
  }
  MarkWithdrawn(key, false);
}

void DeleteFilePair(const FilePair& names) {
  std::string key = KeyOf(names);
  std::shared_ptr<std::mutex> pairLock = Registry().locks.For(key);
  std::lock_guard<std::mutex> guard(*pairLock);
  unlink(names.first.c_str());
  unlink(names.second.c_str());
  MarkWithdrawn(key, true);
}

FilePairRead ReadFilePair(const FilePair& names, uint64_t firstMaxSize, uint64_t secondMaxSize) {
  std::string key = KeyOf(names);
  std::shared_ptr<std::mutex> pairLock = Registry().locks.For(key);
  std::lock_guard<std::mutex> guard(*pairLock);
  FilePairRead read;
  bool firstMissing = false, secondMissing = false;
  read.first = ReadOne(names.first, firstMaxSize, read.firstError, firstMissing);
  read.second = SecretText(ReadOne(names.second, secondMaxSize, read.secondError, secondMissing));
  read.withdrawn = firstMissing && secondMissing && IsWithdrawn(key);
  return read;
}

}  // namespace rz
