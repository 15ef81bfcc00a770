// The search order of the system CA bundle.
#include "crypto/ca_bundle.h"

#include "common/base_dir.h"
#include "common/log.h"
#include "common/paths.h"

namespace rz {

std::string GetSystemCABundlePath() {
  std::string path = MakePath({GetBaseDir(), "/lib/python3.11/site-packages/certifi/cacert.pem"});
  if (!FileExists(path)) {
    path = "/etc/ssl/certs/ca-certificates.crt";
    if (!FileExists(path)) path = "/etc/pki/tls/certs/ca-bundle.crt";
  }
  if (LogFamily::Default().Enabled(LogLevel::Debug)) Log(LogLevel::Debug, "GetSystemCABundlePath: " + path);
  return path;
}

}  // namespace rz
