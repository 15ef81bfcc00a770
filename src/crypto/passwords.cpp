// Random passwords, the password validator and RSA verification with a PEM certificate.
#include "crypto/passwords.h"

#include <openssl/err.h>

#include <cstdint>

#include "common/exceptions.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/utf16.h"
#include "crypto/ossl.h"
#include "crypto/pem_certificates.h"
#include "crypto/random_bytes.h"

namespace rz::crypto {
namespace {

// A random byte masked with 127 gives an index from 0 to 127, so each of the 128 entries is drawn
// with the same chance; the static_assert keeps that size.
constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGH[JKLMN0PQRSTUVWXYZ0123456789:bcd.fgh(jklmn)pqrst?vwx_z+BCD%FGH!JKLMN/PQRST@VWX#"
    "Z$.:()?%!,;*/]#";
static_assert(kPasswordAlphabet.size() == 128);

// Holds when at least one character is outside the ASCII letters and digits and at least one is an
// ASCII upper-case letter.
bool StrongEnough(const std::string& password) {
  bool other = false, upper = false;
  for (char c : password) {
    other |= !IsAsciiAlnum(c);
    upper |= IsAsciiUpper(c);
  }
  return other && upper;
}

// Bit flags that combine: a letter carries kAlpha and its case flag, so 'Q' adds to both the
// alphabetical and the uppercase counts.
enum CharClass : unsigned { kAlpha = 1, kDigit = 2, kPunct = 4, kLower = 8, kUpper = 16, kSpace = 32 };

unsigned ClassesOf(uint32_t unit) {
  if (unit >= 'A' && unit <= 'Z') return kAlpha | kUpper;
  if (unit >= 'a' && unit <= 'z') return kAlpha | kLower;
  if (unit >= '0' && unit <= '9') return kDigit;
  if (unit == ' ') return kSpace;
  // Controls, DEL and the Latin-1 range belong to no class; every unit above U+00FF (surrogate
  // halves included) is punctuation.
  if (unit < 32 || (unit >= 127 && unit <= 0xFF)) return 0;
  // The remaining printable ASCII marks count as punctuation, except these ten, which belong to no
  // class.
  switch (unit) {
    case '&':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '|':
    case '~':
      return 0;
    default:
      return kPunct;
  }
}

// Only counts above one take the plural, so 0 reads "character".
std::string Plural(int count) { return count > 1 ? "characters" : "character"; }

}  // namespace

std::string GenerateRandomPassword(int length) {
  if (length < 1) return std::string();
  std::string password(static_cast<size_t>(length), '\0');
  do {
    FillRandomBytes(password.data(), password.size());
    for (char& c : password) c = kPasswordAlphabet[static_cast<uint8_t>(c) & 127];
  } while (length >= 5 && !StrongEnough(password));
  return password;
}

std::string PasswordValidator::Validate(std::string_view password) const {
  int length = 0, alpha = 0, digit = 0, punct = 0, lower = 0, upper = 0, space = 0;
  // Units, not characters, are counted: a character beyond U+FFFF adds two to the length and, as
  // two surrogate halves, two to punctuation.
  ForEachUtf16Unit(password, [&](uint32_t unit) {
    ++length;
    unsigned classes = ClassesOf(unit);
    alpha += (classes & kAlpha) != 0;
    digit += (classes & kDigit) != 0;
    punct += (classes & kPunct) != 0;
    lower += (classes & kLower) != 0;
    upper += (classes & kUpper) != 0;
    space += (classes & kSpace) != 0;
  });
  // The length rules come before any class rule, so a password too short reports only its length.
  if (length < MinLength) return "Expect at least " + std::to_string(MinLength) + " " + Plural(MinLength);
  if (length > MaxLength) return "Expect up to " + std::to_string(MaxLength) + " " + Plural(MaxLength);
  struct Rule {
    int count, min, max;
    const char* name;
  };
  const Rule rules[] = {
      {alpha, MinAlphaCount, MaxAlphaCount, "alphabetical"}, {digit, MinDigitCount, MaxDigitCount, "digital"},
      {punct, MinPunctCount, MaxPunctCount, "punctuation"},  {lower, MinLowerCount, MaxLowerCount, "lowercase"},
      {upper, MinUpperCount, MaxUpperCount, "uppercase"},    {space, MinSpaceCount, MaxSpaceCount, "space"}};
  for (const Rule& rule : rules) {
    if (rule.count < rule.min)
      return "Expect at least " + std::to_string(rule.min) + " " + rule.name + " " + Plural(rule.min);
    if (rule.count > rule.max)
      return "Expect up to " + std::to_string(rule.max) + " " + rule.name + " " + Plural(rule.max);
  }
  // Edge spaces are looked at only once every class rule has passed. With the default
  // MaxSpaceCount of 0, a password holding any space has already failed. An all-space text counts
  // its whole size on each side; for "  ab " left is 2 and right is 5 - 1 - 3 = 1.
  size_t leading = password.find_first_not_of(' ');
  int left = static_cast<int>(leading == std::string_view::npos ? password.size() : leading);
  size_t trailing = password.find_last_not_of(' ');
  int right = static_cast<int>(trailing == std::string_view::npos ? password.size() : password.size() - 1 - trailing);
  if (left > MaxLeftTrimCount) return "Too much spaces on the left";
  if (right > MaxRightTrimCount) return "Too much spaces on the right";
  return std::string();
}

// Plain lowers only the punctuation minimum to 0, and complex keeps MinPunctCount as it is;
// neither touches the lowercase or space limits.
void SetPasswordPolicy(PasswordValidator& validator, bool complex) {
  validator.MinLength = complex ? 20 : 10;
  validator.MaxLength = 200;
  validator.MinAlphaCount = complex ? 1 : 0;
  validator.MinDigitCount = complex ? 1 : 0;
  validator.MinUpperCount = complex ? 1 : 0;
  if (!complex) validator.MinPunctCount = 0;
}

bool RsaVerifyWithCertificate(std::string_view certificatePem, std::string_view signatureBase64,
                              std::string_view data) {
  ossl::X509Ptr cert = FirstPemCertificate(certificatePem);
  if (!cert) {
    throw EPelkException("Unable to load certificate");
  }
  // X509_get_pubkey returns its own reference to the key, which this handle frees.
  ossl::PkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key) throw EPelkException("Unable to get pkey rom certificate");
  ossl::MdCtxPtr ctx = ossl::Made<ossl::MdCtxPtr>(EVP_MD_CTX_new);
  if (!ctx) throw EPelkException("Unable to create mdctx");
  // Text that is not Base64 becomes an empty signature, so the check fails instead of throwing.
  std::string signature = Base64Decode(signatureBase64).value_or(std::string());
  // Only the init step goes through Held, as it fetches the digest; the && chain stops at the
  // first step that fails.
  bool valid =
      ossl::Held(EVP_DigestVerifyInit, ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
      EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) > 0;
  // A failed check leaves errors in this thread's queue; clearing them keeps them out of a later
  // TakeErrorText.
  ERR_clear_error();
  return valid;
}

}  // namespace rz::crypto
