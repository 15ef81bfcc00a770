// One-shot gzip of request bodies.
#pragma once

#include <string>
#include <string_view>

namespace rz {

// The gzip member (RFC 1952) holding `data`.
std::string GzipCompress(std::string_view data);

}  // namespace rz
