// PNG files written into memory: the four chunks by hand, the image data deflated in one call
// with zlib's run-length strategy over rows filtered "up". Images here are a few colours in
// long runs and repeated rows (QR codes); a general encoder spent most of their time searching
// for matches that run-length coding finds directly.
#include "text/png_image.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "common/exceptions.h"

namespace rz::text {
namespace {

// Run-length matching needs no deep search; a 32 KiB window lets the encoder read the input in
// large steps, and a small hash table is cheap to reset.
constexpr int kCompressionLevel = 1;
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 4;
constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// PNG filter types of a scanline.
constexpr uint8_t kFilterNone = 0, kFilterUp = 2;
// A chunk's length field is 31 bits.
constexpr size_t kMaxChunkData = 0x7FFFFFFF;

// A deflate stream kept per thread and reset for each image: a new one would be fresh memory,
// page faults included, every time.
class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&stream_, kCompressionLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_RLE) != Z_OK)
      throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  size_t Bound(size_t size) { return deflateBound(&stream_, static_cast<uLong>(size)); }
  // The zlib stream of `data` into `out` (at least Bound bytes); its size.
  size_t Compress(const std::vector<uint8_t>& data, unsigned char* out, size_t room) {
    if (deflateReset(&stream_) != Z_OK) throw EPelkException("PNG encoding failed");
    stream_.next_in = const_cast<Bytef*>(data.data());
    stream_.avail_in = static_cast<uInt>(data.size());
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(room);
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) throw EPelkException("PNG encoding failed");
    return static_cast<size_t>(stream_.total_out);
  }

 private:
  z_stream stream_{};
};

Deflater& ThreadDeflater() {
  thread_local Deflater deflater;
  return deflater;
}

void PutBig32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

// The chunk whose type starts at `type` and whose `length` data bytes follow it: its length in
// front, its CRC (over type and data) behind, which the caller has left room for.
void SealChunk(unsigned char* type, size_t length) {
  PutBig32(type - 4, static_cast<uint32_t>(length));
  PutBig32(type + 4 + length, static_cast<uint32_t>(crc32(0, type, static_cast<uInt>(4 + length))));
}

// Scanlines with their filter byte: a row equal to the one above becomes zeros ("up"), one long
// run; other rows go as they are (runs of a few colours gain nothing from the other filters).
std::vector<uint8_t> Scanlines(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  std::vector<uint8_t> lines(static_cast<size_t>(height) * (width + 1));
  uint8_t* out = lines.data();
  const uint8_t* previous = nullptr;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels.data() + static_cast<size_t>(y) * width;
    bool repeated = previous && std::memcmp(previous, row, width) == 0;
    *out++ = repeated ? kFilterUp : kFilterNone;
    if (repeated) {
      std::memset(out, 0, width);
    } else {
      std::memcpy(out, row, width);
    }
    out += width;
    previous = row;
  }
  return lines;
}

}  // namespace

std::string EncodeGreyPng(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  if (pixels.size() != static_cast<size_t>(width) * height) throw EPelkException("PNG pixel count does not match its size");
  if (width == 0 || height == 0 || width > kMaxChunkData || height > kMaxChunkData)
    throw EPelkException("PNG image size out of range");
  std::vector<uint8_t> lines = Scanlines(pixels, width, height);
  Deflater& deflater = ThreadDeflater();
  size_t bound = deflater.Bound(lines.size());
  if (bound > kMaxChunkData) throw EPelkException("PNG image too large");

  constexpr size_t kHeaderData = 13;
  // Signature, IHDR, IDAT, IEND: each chunk has 12 bytes of length, type and CRC around its data.
  std::string file(sizeof kSignature + (12 + kHeaderData) + (12 + bound) + 12, '\0');
  auto* at = reinterpret_cast<unsigned char*>(file.data());
  std::memcpy(at, kSignature, sizeof kSignature);

  unsigned char* header = at + sizeof kSignature + 4;
  std::memcpy(header, "IHDR", 4);
  PutBig32(header + 4, width);
  PutBig32(header + 8, height);
  header[12] = 8;  // bits per sample
  header[13] = 0;  // greyscale
  header[14] = 0;  // deflate
  header[15] = 0;  // adaptive filtering, one filter byte per row
  header[16] = 0;  // not interlaced
  SealChunk(header, kHeaderData);

  unsigned char* data = header + 4 + kHeaderData + 4 + 4;
  std::memcpy(data, "IDAT", 4);
  size_t compressed = deflater.Compress(lines, data + 4, bound);
  SealChunk(data, compressed);

  unsigned char* end = data + 4 + compressed + 4 + 4;
  std::memcpy(end, "IEND", 4);
  SealChunk(end, 0);
  file.resize(static_cast<size_t>(end + 4 + 4 - at));
  return file;
}

}  // namespace rz::text
