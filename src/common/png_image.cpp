// libpng's writing API into memory. Two-colour images compress best unfiltered, and the
// adaptive filter search is most of the cost of a small image, so rows are written unfiltered.
#include "common/png_image.h"

#include <png.h>

#include <csetjmp>
#include <new>

#include "common/exceptions.h"

namespace rz {
namespace {

struct Sink {
  std::string* out;
  bool failed;
};

// No C++ exception may cross libpng: a failed append is reported through png_error.
void WriteToSink(png_structp png, png_bytep data, png_size_t length) noexcept {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    sink->failed = true;
  }
  if (sink->failed) png_error(png, "out of memory");
}

void FlushSink(png_structp) noexcept {}

// Only trivially destructible locals live here, since libpng leaves it through longjmp.
bool WriteRows(png_structp png, png_infop info, const uint8_t* pixels, uint32_t width, uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, 3);  // Z_RLE: the rows are runs of black and white
  // A small deflate state: run-length matching needs no long window, and a large one would be
  // fresh memory (page faults) on every call.
  png_set_compression_window_bits(png, 10);
  png_set_compression_mem_level(png, 4);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + static_cast<size_t>(y) * width);
  png_write_end(png, info);
  return true;
}

}  // namespace

std::string EncodeGreyPng(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  if (pixels.size() != static_cast<size_t>(width) * height) throw EPelkException("PNG pixel count does not match its size");
  std::string file;
  Sink sink{&file, false};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::bad_alloc();
  }
  png_set_write_fn(png, &sink, WriteToSink, FlushSink);
  bool written = WriteRows(png, info, pixels.data(), width, height);
  png_destroy_write_struct(&png, &info);
  if (sink.failed) throw std::bad_alloc();
  if (!written) throw EPelkException("PNG encoding failed");
  return file;
}

}  // namespace rz
