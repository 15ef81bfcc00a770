// Random passwords and the password policy with its validator.
#pragma once

#include <climits>
#include <string>
#include <string_view>

namespace rz::crypto {

// `length` characters drawn from a 128-entry alphabet by OpenSSL's random generator; from 5
// characters on, redrawn until it holds an upper-case letter and a character that is neither
// letter nor digit.
std::string GenerateRandomPassword(int length);

// Per-class minimum and maximum counts of a password; counts are of UTF-16 code units.
class PasswordValidator {
 public:
  int MinLength = 5;
  int MaxLength = 20;
  int MinAlphaCount = 1;
  int MinDigitCount = 1;
  int MinPunctCount = 1;
  int MinLowerCount = 1;
  int MinUpperCount = 1;
  int MinSpaceCount = 0;
  int MaxLeftTrimCount = INT_MAX;
  int MaxRightTrimCount = INT_MAX;
  int MaxAlphaCount = INT_MAX;
  int MaxDigitCount = INT_MAX;
  int MaxPunctCount = INT_MAX;
  int MaxLowerCount = INT_MAX;
  int MaxUpperCount = INT_MAX;
  int MaxSpaceCount = 0;

  // "" when the password passes, else the message of the first rule it breaks.
  std::string Validate(std::string_view password) const;
};

// The product's two policies: complex (20 to 200 characters with a letter, a digit and an
// upper-case letter) or plain (10 to 200 characters); other limits stay as they are.
void SetPasswordPolicy(PasswordValidator& validator, bool complex);

// True when `signatureBase64` is an RSA SHA-256 (PKCS#1 v1.5) signature of `data` by the public
// key of the first certificate of `certificatePem`.
bool RsaVerifyWithCertificate(std::string_view certificatePem, std::string_view signatureBase64, std::string_view data);

}  // namespace rz::crypto
