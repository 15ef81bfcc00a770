// Naming, writing and deleting the per-process client certificate and key files.
#include "server/default_client_files.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "common/file_pair.h"
#include "common/fork_safety.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "crypto/digest.h"
#include "crypto/passwords.h"

namespace rz::server {
namespace {

constexpr int kClientKeyPasswordLength = 24;

struct KeyPasswords {
  ForkSafeMutex lock{AtFork::Wait};
  // Keyed by the key file's path (files.key); an empty password counts as not drawn yet, in both
  // lookups below.
  std::map<std::string, SecretText> byKeyFile;
};

KeyPasswords& Passwords() {
  // Never destroyed: a login on a daemon thread may still ask at exit.
  static constinit ForkSafeLazy<KeyPasswords> passwords;
  return passwords.Get();
}

}  // namespace

DefaultClientFiles DefaultClientFilesFor(std::string_view applicationName, std::string_view serverUrl,
                                         std::string_view user) {
  std::string identity = std::to_string(getpid());
  for (std::string_view part : {applicationName, serverUrl, user}) identity.append("#").append(part);
  std::string base = MakePath({GetUserTempDir(), "tc-" + crypto::Md5Hex(identity)});
  // Both names share one base and differ only in their extension.
  return {base + ".crt", base + ".pem"};
}

SecretText DefaultClientKeyPassword(const DefaultClientFiles& files) {
  KeyPasswords& passwords = Passwords();
  std::lock_guard<ForkSafeMutex> guard(passwords.lock);
  // operator[] adds an empty entry on the first call for this key file, which the next line fills.
  // Because the lock is held through the draw, two calls at once still get the same password.
  SecretText& password = passwords.byKeyFile[files.key];
  if (password.empty()) password = SecretText(crypto::GenerateRandomPassword(kClientKeyPasswordLength));
  return password;
}

std::optional<SecretText> KnownDefaultClientKeyPassword(const DefaultClientFiles& files) {
  KeyPasswords& passwords = Passwords();
  std::lock_guard<ForkSafeMutex> guard(passwords.lock);
  auto found = passwords.byKeyFile.find(files.key);
  // Unlike the call above, this lookup never adds an entry.
  if (found == passwords.byKeyFile.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

void WriteDefaultClientFiles(const DefaultClientFiles& files, std::string_view certificatePem,
                             std::string_view keyPem) {
  // Registered first: a write that fails half way still leaves nothing behind at exit.
  RegisterTempFile(files.certificate);
  RegisterTempFile(files.key);
  ReplaceFilePair({files.certificate, files.key}, certificatePem, keyPem);
}

void DeleteDefaultClientFiles(const DefaultClientFiles& files) { DeleteFilePair({files.certificate, files.key}); }

}  // namespace rz::server
