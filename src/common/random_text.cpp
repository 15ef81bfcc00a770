// Random names from getrandom(2), which never blocks once the kernel pool is ready.
#include "common/fork_safety.h"
#include "common/random_text.h"

#include <sys/random.h>

#include <cerrno>
#include <span>
#include <vector>

#include "common/exceptions.h"
#include "common/no_destructor.h"
#include "common/secret_text.h"
#include "common/text/encoding.h"

namespace rz {

namespace {

void FillRandom(unsigned char* buffer, size_t bytes) {
  size_t filled = 0;
  while (filled < bytes) {
    ssize_t got = getrandom(buffer + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EPelkException("No random source available");
    }
    filled += static_cast<size_t>(got);
  }
}

std::array<uint8_t, 24>& ProcessBytes() {
  static constinit ForkSafeLazy<std::array<uint8_t, 24>> bytes;
  return bytes.Get([] {
    std::array<uint8_t, 24> drawn{};
    FillRandom(drawn.data(), drawn.size());
    return drawn;
  });
}

}  // namespace

const std::array<uint8_t, 24>& ProcessRandomBytes() { return ProcessBytes(); }

void WipeProcessRandomBytes() noexcept {
  WipeBytes(std::as_writable_bytes(std::span(ProcessBytes())));
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  FillRandom(raw.data(), bytes);
  return HexLower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

uint32_t RandomBelow(uint32_t bound) {
  // Draws past the largest multiple of `bound` are redrawn, so that every result is equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  uint32_t drawn;
  do FillRandom(reinterpret_cast<unsigned char*>(&drawn), sizeof drawn);
  while (drawn >= limit);
  return drawn % bound;
}

}  // namespace rz
