// PNG files of 8-bit greyscale images, written into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rz::text {

// `pixels` holds width × height bytes, row after row (0 black, 255 white). Throws EPelkException
// for an empty image or one too large for a PNG chunk.
std::string EncodeGreyPng(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height);

}  // namespace rz::text
