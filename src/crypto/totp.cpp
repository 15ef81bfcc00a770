// TOTP codes with OpenSSL's HMAC-SHA1; Base32 is ours.
#include "crypto/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "common/byte_order.h"
#include "common/exceptions.h"
#include "common/text/ascii.h"
#include "crypto/ossl.h"
#include "crypto/random_bytes.h"

namespace rz::crypto {
namespace {

// The RFC 4648 Base32 alphabet; a character's index is its 5-bit value.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int kTimeStep = 30;
// 10^6 keeps six digits. A code below 100000 is returned as a smaller number, and any leading
// zeros are the caller's to add.
constexpr int32_t kModulus = 1000000;

// Both letter cases map alike, 'a' and 'A' to 0, and '2' to '7' map to 26 to 31. Anything else
// returns -1.
int Base32Value(char c) {
  if (IsAsciiAlpha(c)) return ToUpperAscii(c) - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

int32_t CodeForKey(const std::string& key, int64_t counter) {
  unsigned char message[8];
  auto value = static_cast<uint64_t>(counter);
  // The counter is written as 8 big-endian bytes: step 1 becomes 00 00 00 00 00 00 00 01.
  for (int i = 7; i >= 0; --i, value >>= 8) message[i] = static_cast<unsigned char>(value & 0xff);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // An empty key is fine for OpenSSL only with a non-null pointer.
  static const unsigned char kNoKey = 0;
  const void* keyData = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (!ossl::Held(HMAC, EVP_sha1(), keyData, static_cast<int>(key.size()), message, sizeof message, digest,
                  &digestLength))
    throw EPelkException("HMAC-SHA1 failed");
  // The low 4 bits of the last byte pick an offset from 0 to 15. With SHA-1's 20 bytes, offset 15
  // reads bytes 15 to 18, which stay inside the digest.
  unsigned offset = digest[digestLength - 1] & 0x0f;
  const std::string_view mac(reinterpret_cast<const char*>(digest), digestLength);
  const uint32_t truncated = *BigEndianAt<uint32_t>(mac, offset) & 0x7fffffff;
  // For example, a truncated value of 1234567890 gives 567890.
  return static_cast<int32_t>(truncated % kModulus);
}

// Raises instead of returning, so no code is ever computed from an undecodable or empty key.
std::string KeyOf(std::string_view secret) {
  std::optional<std::string> key = Base32Decode(secret);
  if (!key || key->empty()) throw EPelkException("Invalid TOTP secret: not a Base32 text");
  return *key;
}

}  // namespace

std::optional<std::string> Base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Lengths that no whole number of bytes produces (1, 3 or 6 characters past a group of 8).
  size_t rest = text.size() % 8;
  // Each full group of 8 characters gives 5 bytes. A remainder of 2, 4, 5 or 7 characters gives 1,
  // 2, 3 or 4 bytes.
  if (text.empty() || rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = Base32Value(c);
    if (value < 0) return std::nullopt;
    // Only the low `bits` bits of the buffer are used. Higher bits may shift out harmlessly, and
    // fewer than 8 bits left at the end are dropped.
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return bytes;
}

// Each character carries 5 bits, and a last partial group is filled with zero bits. The '=' fill
// pads to a multiple of 8, so 1 byte gives 2 characters and 6 '='.
std::string Base32Encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 4) / 5 * 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += kBase32Alphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) text += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  while (text.size() % 8 != 0) text += '=';
  return text;
}

int64_t TotpCurrentStep() { return static_cast<int64_t>(std::time(nullptr)) / kTimeStep; }

int32_t TotpCalculate(std::string_view secret, int32_t counter) {
  return CodeForKey(KeyOf(secret), counter == -1 ? TotpCurrentStep() : counter);
}

bool TotpValidate(std::string_view secret, int32_t token, int32_t windowSize, int64_t counter) {
  if (windowSize > kMaxTotpWindowSize)
    throw ETotpBound("window_size must be at most " + std::to_string(kMaxTotpWindowSize));
  // Any negative counter means the current step.
  if (counter < 0) counter = TotpCurrentStep();
  auto low = static_cast<int32_t>(counter - windowSize);
  auto high = static_cast<int32_t>(counter + windowSize);
  // A negative window makes low exceed high, and the function returns false.
  if (low > high) return false;
  std::optional<std::string> key = Base32Decode(secret);
  if (!key || key->empty()) return false;
  // Every step of the window is computed, so the time taken says nothing of where a code matched.
  bool matched = false;
  // For example, counter 100 with window 1 checks steps 99, 100 and 101, which takes three HMACs.
  for (int64_t step = low; step <= high; ++step)
    matched |= CodeForKey(*key, step == -1 ? TotpCurrentStep() : step) == token;
  return matched;
}

std::string TotpGenerateSecret(int32_t length) {
  // The default of 20 bytes encodes to 32 characters with no '='.
  if (length < 1) length = 20;
  if (length > kMaxTotpSecretBytes)
    throw ETotpBound("secret_len must be at most " + std::to_string(kMaxTotpSecretBytes));
  return Base32Encode(RandomBytes(static_cast<size_t>(length)));
}

}  // namespace rz::crypto
