// Naming, writing and deleting the per-process client certificate and key files.
#include "server/default_client_files.h"

#include <unistd.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "crypto/digest.h"

namespace rz::server {

DefaultClientFiles DefaultClientFilesFor(std::string_view applicationName, std::string_view serverUrl,
                                         std::string_view user) {
  std::string identity = std::to_string(getpid());
  for (std::string_view part : {applicationName, serverUrl, user}) identity.append("#").append(part);
  std::string base = MakePath({GetUserTempDir(), "tc-" + crypto::Md5Hex(identity)});
  return {base + ".crt", base + ".pem"};
}

void WriteDefaultClientFile(const std::string& fileName, std::string_view content) {
  // Registered first: a write that fails half way still leaves nothing behind at exit.
  RegisterTempFile(fileName);
  WriteSecretFile(fileName, content, true);
}

void DeleteDefaultClientFiles(const DefaultClientFiles& files) {
  for (const std::string* name : {&files.certificate, &files.key}) unlink(name->c_str());
}

}  // namespace rz::server
