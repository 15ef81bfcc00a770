// OpenSSL preload by dlopen; this file links no OpenSSL, it runs inside the thin loader.
#include "loader/openssl_loader.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

#include "common/exceptions.h"
#include "common/paths.h"

namespace rz {
namespace {

constexpr unsigned long kMinimumVersion = 0x30000000UL;  // the core is built against OpenSSL 3
constexpr int kGlobalNow = RTLD_NOW | RTLD_GLOBAL;

using VersionFunction = unsigned long (*)();

unsigned long VersionOf(void* libcrypto) {
  auto version = reinterpret_cast<VersionFunction>(dlsym(libcrypto, "OpenSSL_version_num"));
  return version ? version() : 0;
}

std::string FolderOf(void* libcrypto) {
  Dl_info info{};
  void* symbol = dlsym(libcrypto, "OpenSSL_version_num");
  if (symbol && dladdr(symbol, &info) && info.dli_fname) return ExtractFileDir(info.dli_fname);
  return std::string();
}

// Asks OpenSSL to register no exit handler, which it does at its first initialisation: its state
// is kept to the end of the process (why: common/exit_phase.h). Runs before anything else of
// ours initialises OpenSSL.
void KeepOpenSslUntilTheEnd(void* libcrypto) {
  constexpr uint64_t kNoAtExit = 0x00080000UL;  // OPENSSL_INIT_NO_ATEXIT
  using InitFunction = int (*)(uint64_t, const void*);
  if (auto init = reinterpret_cast<InitFunction>(dlsym(libcrypto, "OPENSSL_init_crypto"))) init(kNoAtExit, nullptr);
}

void* OpenFirst(std::initializer_list<std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    if (void* handle = dlopen(candidate.c_str(), kGlobalNow)) return handle;
  }
  return nullptr;
}

}  // namespace

OpenSslLibraries LoadOpenSslLibraries(const std::string& baseDir) {
  const char* fromEnvironment = std::getenv("PELK_LIBCRYPTO_BASE_DIR");
  std::string dir = fromEnvironment && *fromEnvironment ? fromEnvironment : MakePath({baseDir, "lib"});
  OpenSslLibraries result{MakePath({dir, "libcrypto.so"}), MakePath({dir, "libssl.so"}), {}};
  std::string failure = "Unable to load OpenSSL from " + result.cryptoPath;

  // A host that imported ssl or hashlib first has a libcrypto mapped already; a second copy cannot
  // be loaded beside it under the same SONAME, so that one is the process's copy.
  if (void* mapped = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD)) {
    if (VersionOf(mapped) < kMinimumVersion) throw EPelkException(failure);
    // A copy mapped but not yet used (linked by a library that has not called it) is kept to the
    // end as ours would be; one already initialised keeps the exit handler it has, which the core
    // makes free nothing.
    KeepOpenSslUntilTheEnd(mapped);
    std::string mappedFolder = FolderOf(mapped);
    if (!dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD) &&
        !OpenFirst({MakePath({mappedFolder, "libssl.so.3"}), "libssl.so.3"}))
      throw EPelkException(failure);
    if (mappedFolder != dir)
      result.warning = "OpenSSL was already loaded by the process from " + mappedFolder + ": using it instead of " +
                       result.cryptoPath;
    return result;
  }

  void* libcrypto = OpenFirst({result.cryptoPath, "libcrypto.so", "libcrypto.so.3"});
  if (!libcrypto || VersionOf(libcrypto) < kMinimumVersion) throw EPelkException(failure);
  KeepOpenSslUntilTheEnd(libcrypto);
  if (!OpenFirst({result.sslPath, MakePath({FolderOf(libcrypto), "libssl.so.3"}), "libssl.so", "libssl.so.3"}))
    throw EPelkException(failure);
  return result;
}

}  // namespace rz
