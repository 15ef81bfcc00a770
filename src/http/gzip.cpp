// gzip of request bodies: libdeflate for a body in memory, zlib for a body streamed block by block.
#include "http/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include "common/exceptions.h"

namespace rz::http {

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

namespace {

constexpr size_t kBlock = 64 * 1024;
// Level 1: streamed bodies are files, mostly packages that are compressed already, and each is
// compressed twice; the deeper levels would slow uploads for almost no gain.
constexpr int kStreamLevel = 1;
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with a gzip header and trailer

}  // namespace

struct GzipBodySource::Deflater {
  z_stream stream{};
  Deflater() {
    if (deflateInit2(&stream, kStreamLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw EPelkException("Out of memory");
  }
  ~Deflater() { deflateEnd(&stream); }
};

GzipBodySource::GzipBodySource(HttpBodySource& inner)
    : inner_(inner), deflater_(std::make_unique<Deflater>()), input_(kBlock) {
  Rewind();
  std::vector<char> scratch(kBlock);
  int64_t total = 0;
  while (size_t produced = Produce(scratch.data(), scratch.size(), false)) total += static_cast<int64_t>(produced);
  size_ = total;
  Rewind();
}

GzipBodySource::~GzipBodySource() = default;

void GzipBodySource::Rewind() {
  inner_.Rewind();
  if (deflateReset(&deflater_->stream) != Z_OK) throw EPelkException("Unable to compress the request body");
  deflater_->stream.avail_in = 0;
  innerDone_ = finished_ = false;
  consumed_ = emitted_ = 0;
}

size_t GzipBodySource::Produce(char* out, size_t room, bool sending) {
  z_stream& z = deflater_->stream;
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = static_cast<uInt>(room);
  while (z.avail_out > 0 && !finished_) {
    if (z.avail_in == 0 && !innerDone_) {
      size_t got = inner_.Read(input_.data(), input_.size());
      innerDone_ = got == 0;
      consumed_ += static_cast<int64_t>(got);
      if (sending && got && inner_.onProgress) inner_.onProgress(consumed_, inner_.Size());
      z.next_in = reinterpret_cast<Bytef*>(input_.data());
      z.avail_in = static_cast<uInt>(got);
    }
    int result = deflate(&z, innerDone_ ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_END) finished_ = true;
    else if (result != Z_OK && result != Z_BUF_ERROR) throw EPelkException("Unable to compress the request body");
  }
  return room - z.avail_out;
}

size_t GzipBodySource::Read(char* buffer, size_t size) {
  size_t produced = Produce(buffer, size, true);
  emitted_ += static_cast<int64_t>(produced);
  if (emitted_ > size_ || (produced == 0 && emitted_ != size_))
    throw EPelkException("The request body changed while it was sent");
  return produced;
}

}  // namespace rz::http
