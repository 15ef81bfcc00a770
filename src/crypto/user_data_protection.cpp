// The per-user master secret file and the authenticated cipher over it.
#include "crypto/user_data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/unique_fd.h"
#include "crypto/ossl.h"
#include "crypto/random_bytes.h"

namespace rz::crypto {
namespace {

// The master secret is 32 bytes. ReadMaster accepts only a file of exactly this size.
constexpr size_t kMasterSize = 32;
// AES-GCM uses a 12-byte nonce, and a 16-byte tag follows the ciphertext.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The version is the first byte of every result, and it is authenticated as additional data.
constexpr unsigned char kFormatVersion = 1;

// Creates each prefix in turn: "/a/b/c" makes "/a", then "/a/b", then "/a/b/c". The empty prefix
// before a leading slash is skipped, and a folder that already exists is accepted as it is.
void MakeOwnerDirs(const std::string& dir) {
  std::string partial;
  size_t start = 0;
  while (start <= dir.size()) {
    size_t slash = dir.find('/', start);
    if (slash == std::string::npos) slash = dir.size();
    partial = dir.substr(0, slash);
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw EPelkException("Cannot create folder " + partial + ": " + std::strerror(errno));
    start = slash + 1;
  }
}

// Reads an existing master secret, trusting only a regular file of our own that nobody else can read.
bool ReadMaster(const std::string& fileName, SecretText& master) {
  // O_NOFOLLOW refuses a symbolic link. O_NONBLOCK keeps a FIFO from holding the open, and the
  // S_ISREG test then rejects it.
  UniqueFd fd(open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st {};
  // Any failed condition means "no usable master": the function returns false instead of raising.
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kMasterSize))
    return false;
  master.mutable_str().assign(kMasterSize, '\0');
  // A single read must return all 32 bytes. A short read wipes the buffer and returns false.
  ssize_t got = read(fd.Get(), master.mutable_str().data(), kMasterSize);
  if (got != static_cast<ssize_t>(kMasterSize)) {
    master.Wipe();
    return false;
  }
  return true;
}

// The file is written complete aside and linked into place, so a process racing us never reads
// half a secret: the first link wins and the others read the winner's.
SecretText LoadOrCreateMaster(bool create) {
  std::string fileName = UserDataKeyFileName();
  SecretText master;
  if (ReadMaster(fileName, master)) return master;
  // Without create, an empty master tells the caller that none exists.
  if (!create) return master;
  MakeOwnerDirs(fileName.substr(0, fileName.rfind('/')));
  {
    SecretText fresh;
    fresh.mutable_str().assign(kMasterSize, '\0');
    FillRandomBytes(fresh.mutable_str().data(), kMasterSize);
    AtomicFileWriter writer(fileName, ExistingLink::kRefuse, 0600);
    writer.KeepOwnerOnly();
    writer.Write(fresh.str());
    writer.CommitNew();  // false: another process's secret came first, and is read below
  }
  // The file is read back in every case, so a process that lost the race returns the winner's
  // secret.
  if (!ReadMaster(fileName, master)) throw EPelkException("Cannot read the user key file " + fileName);
  return master;
}

// Computes HMAC-SHA-256 keyed by the master over "user data protection\n" followed by appSecret.
// The buffer is sized for any digest, then cut to the 32 bytes produced. A different appSecret
// gives a different key.
SecretText DeriveKey(const SecretText& master, std::string_view appSecret) {
  SecretText key;
  key.mutable_str().assign(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  std::string message = "user data protection\n";
  message.append(appSecret);
  if (!ossl::Held(HMAC, EVP_sha256(), master.data(), static_cast<int>(master.size()),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                  reinterpret_cast<unsigned char*>(key.mutable_str().data()), &length))
    throw EPelkException("Cannot derive the user data key");
  key.mutable_str().resize(length);
  return key;
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

// One file per account, whatever program asks: a password saved by one of our programs is read
// back by the others.
std::string UserDataKeyFileName() { return MakePath({UserConfigBaseDir(), "pelk", "user-data.key"}); }

// Lays out the output as version (1 byte), nonce (12), ciphertext (the same length as the data),
// then tag (16), so 10 bytes of data give 39. The ciphertext is written right after the nonce.
std::string ProtectUserData(std::string_view data, std::string_view appSecret) {
  SecretText key = DeriveKey(LoadOrCreateMaster(true), appSecret);
  std::string out(1 + kNonceSize + data.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kFormatVersion);
  unsigned char* nonce = Bytes(out) + 1;
  FillRandomBytes(nonce, kNonceSize);
  ossl::CipherCtxPtr ctx = ossl::Made<ossl::CipherCtxPtr>(EVP_CIPHER_CTX_new);
  int length = 0;
  // The version byte goes in as additional data with a null output, so any change to it fails the
  // tag check.
  if (!ctx || ossl::Held(EVP_EncryptInit_ex, ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.str()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(std::string_view(out).substr(0, 1)), 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &length, Bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, nonce + kNonceSize + data.size()) != 1)
    throw EPelkException("Cannot encipher user data");
  return out;
}

SecretText TryUnprotectUserData(std::string_view protectedData, std::string_view appSecret) {
  SecretText plain;
  // Input that is too short or carries another version returns empty without touching the key
  // file.
  if (protectedData.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(protectedData[0]) != kFormatVersion)
    return plain;
  SecretText master;
  try {
    // The master is loaded without create, so deciphering never makes a key file.
    master = LoadOrCreateMaster(false);
  } catch (const EPelkException&) {
    return plain;
  }
  if (master.empty()) return plain;
  SecretText key = DeriveKey(master, appSecret);
  std::string_view nonce = protectedData.substr(1, kNonceSize);
  // The ciphertext lies between the nonce and the tag, and it may be empty.
  std::string_view cipher = protectedData.substr(1 + kNonceSize, protectedData.size() - 1 - kNonceSize - kTagSize);
  std::string tag(protectedData.substr(protectedData.size() - kTagSize));
  plain.mutable_str().assign(cipher.size() + kTagSize, '\0');
  ossl::CipherCtxPtr ctx = ossl::Made<ossl::CipherCtxPtr>(EVP_CIPHER_CTX_new);
  int length = 0, finalLength = 0;
  bool ok = ctx &&
            ossl::Held(EVP_DecryptInit_ex, ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.str()),
                       Bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(protectedData.substr(0, 1)), 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), Bytes(plain.mutable_str()), &length, Bytes(cipher),
                              static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), Bytes(plain.mutable_str()) + length, &finalLength) == 1;
  if (!ok) {
    plain.Wipe();
    return plain;
  }
  plain.mutable_str().resize(static_cast<size_t>(length + finalLength));
  return plain;
}

}  // namespace rz::crypto
