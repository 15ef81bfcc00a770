// Bytes from OpenSSL's cryptographic generator, for what must not be guessed: keys, nonces,
// initialisation vectors, tokens and identifiers.
#pragma once

#include <cstddef>
#include <string>

#include "common/windows_ids.h"

namespace rz::crypto {

// Fills `size` bytes at `buffer`. Raises EPelkException "Unable to draw random bytes" (with
// OpenSSL's reason when it gives one) when the generator cannot serve.
void FillRandomBytes(void* buffer, size_t size);
// `size` random bytes.
std::string RandomBytes(size_t size);

// A random UUID (version 4, RFC 4122 variant): "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" in `style`.
std::string RandomUuid(GuidStyle style);

}  // namespace rz::crypto
