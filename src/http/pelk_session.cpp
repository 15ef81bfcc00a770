// The login session: its lock, its cookie list and its enciphered secret store.
#include "http/pelk_session.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "common/exceptions.h"
#include "common/fork_safety.h"
#include "common/random_text.h"
#include "common/secret_text.h"
#include "common/values/json_writer.h"
#include "crypto/ossl.h"
#include "crypto/random_bytes.h"

namespace rz::http {
namespace {

// A stored secret is laid out as IV (12 bytes), ciphertext (as long as the secret), then GCM tag
// (16 bytes).
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;

using crypto::ossl::CipherCtxPtr;

// The process's key: SHA-256 of the process's random bytes (drawn at load) and of 32 more drawn
// on first use, kept only in memory.
const std::array<unsigned char, 32>& ProcessKey() {
  static constinit ForkSafeLazy<const std::array<unsigned char, 32>> key;
  // The lambda computes the key when Get first needs it; later calls return the same key.
  return key.Get([] {
    const std::array<uint8_t, 24>& processBytes = ProcessRandomBytes();
    SecretText seed(std::string(processBytes.begin(), processBytes.end()));
    // The seed is the 24 process bytes followed by 32 fresh random bytes, 56 bytes hashed together
    // and held in a SecretText.
    seed.mutable_str().resize(24 + 32);
    auto* seedBytes = reinterpret_cast<unsigned char*>(seed.mutable_str().data());
    crypto::FillRandomBytes(seedBytes + 24, 32);
    std::array<unsigned char, 32> derived{};
    crypto::ossl::Held(SHA256, seedBytes, seed.size(), derived.data());
    return derived;
  });
}

SecretText Encipher(const SecretText& plain) {
  // A 5-byte secret gives 12 + 5 + 16 = 33 stored bytes.
  SecretText stored(std::string(kIvSize + plain.size() + kTagSize, '\0'));
  auto* result = reinterpret_cast<unsigned char*>(stored.mutable_str().data());
  // A fresh random IV per call: the same secret enciphered twice gives different bytes.
  crypto::FillRandomBytes(result, kIvSize);
  CipherCtxPtr context = crypto::ossl::Made<CipherCtxPtr>(EVP_CIPHER_CTX_new);
  int length = 0;
  // Any failing step throws; the tag is written right after the ciphertext, at kIvSize +
  // plain.size().
  if (!context ||
      crypto::ossl::Held(EVP_EncryptInit_ex, context.get(), EVP_aes_256_gcm(), nullptr, ProcessKey().data(),
                         result) != 1 ||
      EVP_EncryptUpdate(context.get(), result + kIvSize, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), result + kIvSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, result + kIvSize + plain.size()) != 1)
    throw EPelkException("Unable to protect a secret");
  return stored;
}

SecretText Decipher(const SecretText& storedText) {
  // A text too short to hold an IV and a tag gives an empty secret instead of throwing.
  if (storedText.size() < kIvSize + kTagSize) return SecretText();
  const auto* stored = reinterpret_cast<const unsigned char*>(storedText.data());
  size_t size = storedText.size() - kIvSize - kTagSize;
  SecretText plainText(std::string(size, '\0'));
  auto* plain = reinterpret_cast<unsigned char*>(plainText.mutable_str().data());
  CipherCtxPtr context = crypto::ossl::Made<CipherCtxPtr>(EVP_CIPHER_CTX_new);
  int length = 0;
  std::array<unsigned char, kTagSize> tag{};
  // The tag is the last 16 bytes; the ciphertext lies between it and the IV.
  std::copy(stored + size + kIvSize, stored + storedText.size(), tag.begin());
  // The expected tag is set before Final, which then fails on any altered byte and turns into an
  // exception.
  if (!context ||
      crypto::ossl::Held(EVP_DecryptInit_ex, context.get(), EVP_aes_256_gcm(), nullptr, ProcessKey().data(),
                         stored) != 1 ||
      EVP_DecryptUpdate(context.get(), plain, &length, stored + kIvSize, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain + length, &length) != 1)
    throw EPelkException("A stored secret failed its integrity check");
  return plainText;
}

}  // namespace

PelkServerSession::PelkServerSession() = default;

PelkServerSession::~PelkServerSession() = default;

void PelkServerSession::WithCookies(const std::function<void(PelkCookieManager&)>& work) {
  std::lock_guard guard(lock_);
  // The cookie manager is made on first use; ToJson does the same.
  if (!cookies_) cookies_ = std::make_unique<PelkCookieManager>();
  work(*cookies_);
}

// Callers must hold lock_. The cookie manager is kept, only emptied.
void PelkServerSession::ClearLocked() {
  if (cookies_) cookies_->ClearCookies();
  secrets_.clear();
  user_.clear();
}

void PelkServerSession::Clear() {
  std::lock_guard guard(lock_);
  ClearLocked();
}

void PelkServerSession::RemovePassword(const std::string& key) {
  std::lock_guard guard(lock_);
  auto found = secrets_.find(key);
  // Removing an absent key does nothing.
  if (found != secrets_.end()) secrets_.erase(found);
}

std::string PelkServerSession::GetSessionUser() {
  std::lock_guard guard(lock_);
  return user_;
}

void PelkServerSession::SetSessionUser(const std::string& user) {
  std::lock_guard guard(lock_);
  // The same user keeps the session; a different one first clears cookies and secrets, so nothing
  // kept for one user serves the next.
  if (user == user_) return;
  ClearLocked();
  user_ = user;
}

void PelkServerSession::SetPassword(const std::string& key, const SecretText& secret) {
  // A plain secret is one bound to the origin "", so GetPassword finds only secrets stored this
  // way.
  SetOriginPassword(key, {}, secret);
}

bool PelkServerSession::GetPassword(const std::string& key, SecretText& secret) {
  return GetOriginPassword(key, {}, secret);
}

void PelkServerSession::SetOriginPassword(const std::string& key, const std::string& origin, const SecretText& secret) {
  // Enciphering runs before the lock is taken, keeping the cipher work outside it.
  StoredSecret stored{Encipher(secret), origin};
  std::lock_guard guard(lock_);
  secrets_[key] = std::move(stored);
}

bool PelkServerSession::GetOriginPassword(const std::string& key, const std::string& origin, SecretText& secret) {
  // The output is wiped first, so every false return leaves it empty.
  secret.Wipe();
  if (key.empty()) return false;
  // Reads take the lock too: a concurrent removal wipes and frees the entry being read.
  std::lock_guard guard(lock_);
  auto found = secrets_.find(key);
  // A secret bound to another origin answers as if the key were absent.
  if (found == secrets_.end() || found->second.origin != origin) return false;
  secret = Decipher(found->second.enciphered);
  return true;
}

bool PelkServerSession::HasPassword(const std::string& key) {
  std::lock_guard guard(lock_);
  // Counts a key whatever origin its secret is bound to.
  return secrets_.count(key) != 0;
}

JsonDoc PelkServerSession::ToJson() {
  std::lock_guard guard(lock_);
  if (!cookies_) cookies_ = std::make_unique<PelkCookieManager>();
  std::string json = "{\"SessionUser\":";
  // The user is escaped as a JSON string; of the secrets only their count appears.
  AppendJsonString(json, user_);
  json += ",\"CookieManager\":" + cookies_->AsJson() + ",\"PasswordsCount\":" + std::to_string(secrets_.size()) + "}";
  return JsonDoc::Parse(json);
}

std::string PelkServerSession::StoredBytesForTest(const std::string& key) {
  std::lock_guard guard(lock_);
  auto found = secrets_.find(key);
  // An absent key gives "".
  return found == secrets_.end() ? "" : found->second.enciphered.str();
}

}  // namespace rz::http
