// libpng's simplified writing API: no setjmp in our code, and the file size known before writing.
#include "common/png_image.h"

#include <png.h>

#include "common/exceptions.h"

namespace rz {
namespace {

// Frees what libpng kept for the image on every path.
struct ImageGuard {
  png_image& image;
  ~ImageGuard() { png_image_free(&image); }
};

}  // namespace

std::string EncodeGreyPng(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  if (pixels.size() != static_cast<size_t>(width) * height) throw EPelkException("PNG pixel count does not match its size");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  ImageGuard guard{image};
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr))
    throw EPelkException(std::string("PNG encoding failed: ") + image.message);
  std::string file(size, '\0');
  if (!png_image_write_to_memory(&image, file.data(), &size, 0, pixels.data(), 0, nullptr))
    throw EPelkException(std::string("PNG encoding failed: ") + image.message);
  file.resize(size);
  return file;
}

}  // namespace rz
