// Process-wide GSSAPI library path; set at start-up, replaced by pyldap.set_gsslib.
#include "crypto/gssapi_library.h"

#include <mutex>

namespace rz {
namespace {

std::mutex pathLock;
std::string libraryPath;

}  // namespace

void SetGssapiLibraryPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(pathLock);
  libraryPath = path;
}

std::string GssapiLibraryPath() {
  std::lock_guard<std::mutex> guard(pathLock);
  return libraryPath;
}

}  // namespace rz
