// gzip of request bodies: one-shot for bodies in memory, block by block for streamed ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_body.h"

namespace rz::http {

// The gzip member (RFC 1952) holding `data`.
std::string GzipCompress(std::string_view data);

// Another body sent gzip-compressed, read and compressed block by block so that a file of any
// size never sits whole in memory. Its size is found when it is made, by compressing the body
// once without keeping the output: the server gets a Content-Length as for any other body. The
// progress of `inner` counts its own (uncompressed) bytes. Raises when the body changes between
// the passes.
class GzipBodySource final : public HttpBodySource {
 public:
  explicit GzipBodySource(HttpBodySource& inner);
  ~GzipBodySource() override;
  GzipBodySource(const GzipBodySource&) = delete;
  GzipBodySource& operator=(const GzipBodySource&) = delete;

  int64_t Size() const override { return size_; }
  size_t Read(char* buffer, size_t size) override;
  void Rewind() override;
  std::string ContentType() const override { return inner_.ContentType(); }

 private:
  struct Deflater;
  // The next compressed bytes, up to `room`; 0 at the end.
  size_t Produce(char* out, size_t room, bool sending);

  HttpBodySource& inner_;
  std::unique_ptr<Deflater> deflater_;
  std::vector<char> input_;
  bool innerDone_ = false;
  bool finished_ = false;
  int64_t consumed_ = 0;  // of the inner body
  int64_t emitted_ = 0;   // compressed bytes given out since the last rewind
  int64_t size_ = 0;
};

}  // namespace rz::http
