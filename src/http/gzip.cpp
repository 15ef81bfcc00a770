#include "http/gzip.h"

#include <libdeflate.h>

#include <memory>

#include "common/exceptions.h"

namespace rz {

std::string GzipCompress(std::string_view data) {
  struct Free {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
  };
  // Level 6: bodies are JSON documents sent while a user waits; a deeper search buys little.
  std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(6));
  if (!compressor) throw EPelkException("Out of memory");
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), data.size()), '\0');
  size_t size = libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  if (size == 0) throw EPelkException("Unable to compress the request body");
  out.resize(size);
  return out;
}

}  // namespace rz
