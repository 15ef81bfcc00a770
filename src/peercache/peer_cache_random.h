// Random identifiers of the peer cache (query nonces, node ids, one-time tokens).
#pragma once

#include <cstdint>
#include <string>

namespace rz::peercache {

uint64_t RandomId();
std::string RandomToken();  // 32 random bytes in hexadecimal

}  // namespace rz::peercache
