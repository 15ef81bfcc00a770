// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA1, 30-second steps, 6 digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/exceptions.h"

namespace rz::crypto {

// The bounds of the work a caller may ask for: one HMAC per step of a validation window (2880
// steps either side is a day), and the bytes of a new secret (authenticators use 10 to 64).
inline constexpr int32_t kMaxTotpWindowSize = 2880;
inline constexpr int32_t kMaxTotpSecretBytes = 4096;

// A request beyond those bounds.
class ETotpBound : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// Key bytes of a Base32 secret (RFC 4648, either case, "=" fill optional as authenticator apps
// write it). Nothing for an empty secret, a character outside the alphabet or an impossible length.
std::optional<std::string> Base32Decode(std::string_view text);
std::string Base32Encode(std::string_view bytes);

// The current time step: Unix time in seconds divided by 30.
int64_t TotpCurrentStep();

// The code for `counter` (-1: the current step). A secret that does not decode raises: an empty
// key would make every code computable by anyone.
int32_t TotpCalculate(std::string_view secret, int32_t counter);

// True when `token` is the code of a step from counter - window to counter + window (a negative
// counter: the current step). False for a negative window or a secret that does not decode;
// a window above kMaxTotpWindowSize raises ETotpBound.
bool TotpValidate(std::string_view secret, int32_t token, int32_t windowSize, int64_t counter);

// `length` random bytes (below 1: 20) as Base32 with "=" fill; above kMaxTotpSecretBytes raises
// ETotpBound.
std::string TotpGenerateSecret(int32_t length);

}  // namespace rz::crypto
