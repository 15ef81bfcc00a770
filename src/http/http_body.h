// Request bodies read while they are sent (files, multipart forms), so that an upload of any
// size never sits whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace rz::http {

// A body the transfer engine pulls block by block. It may be read more than once (a second try
// after a 401, a redirect): Rewind starts it again.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // The total size in bytes; known before sending.
  virtual int64_t Size() const = 0;
  // Up to `size` bytes into `buffer`; 0 at the end. Raises on a read failure.
  virtual size_t Read(char* buffer, size_t size) = 0;
  virtual void Rewind() = 0;
  // Completes a body built in parts before it is first sent (a multipart form's closing
  // boundary, which fixes its size); nothing for a body that is whole from the start. Twice is once.
  virtual void Finish() {}
  // The content type the body brings with it (a multipart form's, with its boundary); "" for none.
  virtual std::string ContentType() const { return {}; }
  // Told of the bytes sent so far; may raise to stop the transfer (a cancelled upload).
  std::function<void(int64_t sent, int64_t total)> onProgress;
};

// A whole regular file as a body.
class HttpFileBody final : public HttpBodySource {
 public:
  // Raises EPelkException when the file cannot be opened or is not a regular file.
  explicit HttpFileBody(const std::string& fileName);
  int64_t Size() const override { return size_; }
  size_t Read(char* buffer, size_t size) override;
  void Rewind() override;

 private:
  UniqueFd fd_;
  int64_t size_ = 0;
};

// A multipart/form-data body of file parts and text fields. Files are read when the body is
// sent; Finish writes the closing boundary and fixes the size.
class HttpMultipartBody final : public HttpBodySource {
 public:
  HttpMultipartBody();
  // A file part: field name, the file's name without its folder as the part's file name, and
  // "application/octet-stream" unless a content type is given.
  void AddFile(const std::string& fieldName, const std::string& fileName, const std::string& contentType = {});
  void Finish() override;
  bool Finished() const { return finished_; }
  const std::string& Boundary() const { return boundary_; }

  int64_t Size() const override;
  size_t Read(char* buffer, size_t size) override;
  void Rewind() override;
  std::string ContentType() const override { return "multipart/form-data; boundary=" + boundary_; }

 private:
  struct Piece {
    std::string text;                    // literal bytes, or
    std::unique_ptr<HttpFileBody> file;  // a file's content
  };
  std::string boundary_;
  std::vector<Piece> pieces_;
  size_t current_ = 0;
  size_t offsetInText_ = 0;
  bool finished_ = false;
};

}  // namespace rz::http
