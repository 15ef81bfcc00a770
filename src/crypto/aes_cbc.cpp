// AES-CBC through OpenSSL's EVP ciphers, with PKCS#7 padding or ciphertext stealing (CS3).
#include "crypto/aes_cbc.h"

#include <openssl/err.h>

#include <climits>

#include "common/exceptions.h"
#include "crypto/ossl.h"
#include "crypto/random_bytes.h"

namespace rz::crypto {
namespace {

// The salt PBKDF2 uses when the caller gives none.
constexpr std::string_view kDefaultSalt = "pelkslt";

// Key sizes 16, 24 and 32 pick AES-128, 192 and 256. The constructor admits only these, so the
// default case serves 32. ECB is used only to decrypt single blocks for ciphertext stealing.
const EVP_CIPHER* CipherFor(size_t keySize, bool cbc) {
  switch (keySize) {
    case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
}

// These give views of the byte data as unsigned char, which OpenSSL's cipher calls take.
const unsigned char* Bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* Bytes(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }

// Runs one EVP cipher over `data`; false when OpenSSL refuses (a bad padding on decryption).
bool RunCipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, bool encrypt, bool pad,
               std::string_view data, std::string& out) {
  // OpenSSL counts lengths in int.
  if (data.size() > static_cast<size_t>(INT_MAX) - 2 * AesCbc::kBlockSize)
    throw EPelkException("TAesCbc: data too large");
  ossl::CipherCtxPtr ctx = ossl::Made<ossl::CipherCtxPtr>(EVP_CIPHER_CTX_new);
  if (!ctx) throw std::bad_alloc();
  // There is room for one extra block, because PKCS#7 encryption adds 1 to 16 bytes. For example,
  // 32 bytes in gives 48 out, and 20 bytes in gives 32.
  out.resize(data.size() + AesCbc::kBlockSize);
  int written = 0, last = 0;
  bool ok = ossl::Held(EVP_CipherInit_ex, ctx.get(), cipher, nullptr, Bytes(key), iv.empty() ? nullptr : Bytes(iv),
                        encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), Bytes(out), &written, Bytes(data), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), Bytes(out) + written, &last) == 1;
  ERR_clear_error();
  // On failure the output is emptied, so a decryption rejected for bad padding returns no partial
  // plaintext.
  out.resize(ok ? static_cast<size_t>(written + last) : 0);
  return ok;
}

std::string CheckedIv(std::string_view iv) {
  // An IV longer than a block is accepted, but only its first 16 bytes are used.
  if (iv.size() < AesCbc::kBlockSize) throw EPelkException("TAesCbc: IV must hold 16 bytes");
  return std::string(iv.substr(0, AesCbc::kBlockSize));
}

std::string RandomIv() { return RandomBytes(AesCbc::kBlockSize); }

}  // namespace

AesCbc::AesCbc(std::string_view key) : key_(key) {
  // Only these three key lengths are accepted, so CipherFor always gets a size it names.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw EPelkException("TAesCbc.Create(aKeySizeBits=" + std::to_string(key.size() * 8) + "): 128/192/256 required");
}

std::string AesCbc::Encrypt(std::string_view data, const std::optional<std::string>& iv, AesPadding padding) const {
  // Empty data under ciphertext stealing gives empty output with no IV prefix. Decrypt mirrors
  // this by returning empty for empty input.
  if (padding == AesPadding::CiphertextStealing && data.empty()) return std::string();
  std::string vector = iv ? CheckedIv(*iv) : RandomIv();
  std::string out = padding == AesPadding::Pkcs7 ? EncryptPkcs7(data, vector) : EncryptCts(data, vector);
  // With no IV given, a random one is drawn and prepended so Decrypt can take it from the first
  // block. For example, 20 bytes under PKCS#7 give 16 + 32 = 48 bytes. With an IV given, the
  // caller must pass it again to Decrypt.
  return iv ? out : vector + out;
}

std::string AesCbc::Decrypt(std::string_view data, const std::optional<std::string>& iv, AesPadding padding) const {
  bool cts = padding == AesPadding::CiphertextStealing;
  if (cts && data.empty()) return std::string();
  std::string vector;
  if (iv) {
    vector = CheckedIv(*iv);
  } else if (data.size() < kBlockSize) {
    throw EPelkException(cts ? "TAesCbc.DecryptCts with Count=" + std::to_string(data.size())
                             : std::string("TAesCbc.DecryptPkcs7: Invalid Input"));
  } else {
    // With no IV given, the first block of the data is the IV, matching what Encrypt prepends.
    vector = std::string(data.substr(0, kBlockSize));
    data.remove_prefix(kBlockSize);
  }
  return cts ? DecryptCts(data, vector) : DecryptPkcs7(data, vector);
}

std::string AesCbc::EncryptPkcs7(std::string_view data, std::string_view iv) const {
  std::string out;
  if (!RunCipher(CipherFor(key_.size(), true), key_, iv, true, true, data, out))
    throw EPelkException("TAesCbc.EncryptPkcs7: " + ossl::TakeErrorText());
  return out;
}

std::string AesCbc::DecryptPkcs7(std::string_view data, std::string_view iv) const {
  std::string out;
  // The ciphertext must be a nonempty whole number of blocks before OpenSSL is asked to strip the
  // padding.
  if (data.empty() || data.size() % kBlockSize != 0 ||
      !RunCipher(CipherFor(key_.size(), true), key_, iv, false, true, data, out))
    throw EPelkException("TAesCbc.DecryptPkcs7: Invalid Input");
  return out;
}

std::string AesCbc::Cbc(std::string_view data, std::string_view iv, bool encrypt) const {
  std::string out;
  if (!RunCipher(CipherFor(key_.size(), true), key_, iv, encrypt, false, data, out))
    throw EPelkException("TAesCbc: cipher failure");
  return out;
}

// This decrypts one block with no chaining; DecryptCts does the chaining XOR itself.
std::string AesCbc::EcbDecryptBlock(std::string_view block) const {
  std::string out;
  if (!RunCipher(CipherFor(key_.size(), false), key_, {}, false, false, block, out))
    throw EPelkException("TAesCbc: cipher failure");
  return out;
}

std::string AesCbc::EncryptCts(std::string_view data, std::string_view iv) const {
  if (data.empty()) return std::string();
  if (data.size() < kBlockSize) throw EPelkException("TAesCbc.EncryptCts with Count=" + std::to_string(data.size()));
  // With exactly one block there is nothing to steal, so plain CBC is the result.
  if (data.size() == kBlockSize) return Cbc(data, iv, true);
  // CBC over the data padded with zeros to whole blocks, then the last two blocks swapped and
  // the (new) last one cut to the length of the final partial block.
  size_t blocks = (data.size() + kBlockSize - 1) / kBlockSize;
  // For example, 20 bytes give blocks 2, tail 4 and head 0. The CBC output C1 C2 becomes C2
  // followed by the first 4 bytes of C1, 20 bytes in all. With 32 bytes, tail is 16 and the two
  // full blocks are still swapped.
  size_t tail = data.size() - (blocks - 1) * kBlockSize;
  std::string padded(data);
  padded.resize(blocks * kBlockSize, '\0');
  std::string cipher = Cbc(padded, iv, true);
  size_t head = (blocks - 2) * kBlockSize;
  std::string out = cipher.substr(0, head);
  out.append(cipher, head + kBlockSize, kBlockSize);
  out.append(cipher, head, tail);
  return out;
}

std::string AesCbc::DecryptCts(std::string_view data, std::string_view iv) const {
  if (data.empty()) return std::string();
  if (data.size() < kBlockSize) throw EPelkException("TAesCbc.DecryptCts with Count=" + std::to_string(data.size()));
  if (data.size() == kBlockSize) return Cbc(data, iv, false);
  size_t blocks = (data.size() + kBlockSize - 1) / kBlockSize;
  size_t tail = data.size() - (blocks - 1) * kBlockSize;
  size_t head = (blocks - 2) * kBlockSize;
  // The ciphertext stores the last CBC block before the truncated one, the reverse of the chain
  // order.
  std::string_view last = data.substr(head, kBlockSize);           // the final block of the CBC chain
  std::string_view stolen = data.substr(head + kBlockSize, tail);  // the start of the one before it
  std::string out = head ? Cbc(data.substr(0, head), iv, false) : std::string();
  std::string_view previous = head ? data.substr(head - kBlockSize, kBlockSize) : iv;

  // The padding bytes were zero, so bytes tail to 16 of the decrypted block equal the cut-off end
  // of the block before. Appending them to `stolen` rebuilds that whole cipher block.
  std::string decrypted = EcbDecryptBlock(last);  // = previous block XOR zero-padded final data
  std::string before(stolen);
  before.append(decrypted, tail, kBlockSize - tail);
  std::string lastPlain(tail, '\0');
  // The first tail bytes of the decrypted block, XORed with the stolen bytes (the start of the
  // previous cipher block), give the final partial plaintext.
  for (size_t i = 0; i < tail; ++i) lastPlain[i] = static_cast<char>(decrypted[i] ^ stolen[i]);
  std::string middle = EcbDecryptBlock(before);
  // XOR with the cipher block before it, or with the IV when there are only two blocks, gives the
  // second-to-last plaintext block.
  for (size_t i = 0; i < kBlockSize; ++i) middle[i] = static_cast<char>(middle[i] ^ previous[i]);
  out += middle;
  out += lastPlain;
  return out;
}

std::string Pbkdf2HmacSha256(std::string_view password, std::string_view salt, int rounds, size_t length) {
  // An empty salt is replaced by kDefaultSalt, and a round count below 1 runs as 1.
  if (salt.empty()) salt = kDefaultSalt;
  std::string key(length, '\0');
  if (ossl::Held(PKCS5_PBKDF2_HMAC, password.data(), static_cast<int>(password.size()), Bytes(salt),
                 static_cast<int>(salt.size()), rounds < 1 ? 1 : rounds, EVP_sha256(), static_cast<int>(length),
                 Bytes(key)) != 1)
    throw EPelkException("PBKDF2 failure: " + ossl::TakeErrorText());
  return key;
}

}  // namespace rz::crypto
