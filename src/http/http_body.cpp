// File and multipart request bodies, read from disk as they are sent.
#include "http/http_body.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/random_text.h"

namespace rz::http {
namespace {

std::string FileNameWithoutFolder(const std::string& path) {
  // Only '/' separates folders, so "dir/report.zip" gives "report.zip".
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Part headers are ours: a quote or a line break in a name would end the header early.
std::string QuotedHeaderValue(std::string_view text) {
  std::string result;
  for (char c : text) {
    // A field named a"b becomes a%22b, so the quoted value cannot end early.
    if (c == '"') result += "%22";
    else if (c == '\r') result += "%0D";
    else if (c == '\n') result += "%0A";
    else result += c;
  }
  return result;
}

}  // namespace

HttpFileBody::HttpFileBody(const std::string& fileName) {
  uint64_t size = 0;
  fd_ = OpenRegularFile(fileName, UINT64_MAX, &size);
  size_ = static_cast<int64_t>(size);
}

size_t HttpFileBody::Read(char* buffer, size_t size) {
  for (;;) {
    // A read interrupted by a signal is tried again; 0 means end of file.
    ssize_t read = ::read(fd_.Get(), buffer, size);
    if (read >= 0) return static_cast<size_t>(read);
    if (errno != EINTR) throw EPelkException(std::string("Unable to read the file to send: ") + std::strerror(errno));
  }
}

void HttpFileBody::Rewind() {
  // lseek returns the new offset, so anything but 0 means the rewind failed.
  if (lseek(fd_.Get(), 0, SEEK_SET) != 0) throw EPelkException("Unable to rewind the file to send");
}

HttpMultipartBody::HttpMultipartBody() : boundary_("----RzFormBoundary" + RandomHex(12)) {}

void HttpMultipartBody::AddFile(const std::string& fieldName, const std::string& fileName,
                                const std::string& contentType) {
  // The closing boundary is already the last piece; a part added after it would fall outside the
  // form.
  if (finished_) throw EPelkException("The multipart body is already finished");
  auto file = std::make_unique<HttpFileBody>(fileName);
  Piece header;
  header.text = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + QuotedHeaderValue(fieldName) +
                "\"; filename=\"" + QuotedHeaderValue(FileNameWithoutFolder(fileName)) + "\"\r\nContent-Type: " +
                (contentType.empty() ? "application/octet-stream" : QuotedHeaderValue(contentType)) + "\r\n\r\n";
  pieces_.push_back(std::move(header));
  Piece content;
  content.file = std::move(file);
  pieces_.push_back(std::move(content));
  // Each part is header, file content, then a CRLF that separates it from the next boundary.
  pieces_.push_back(Piece{"\r\n", nullptr});
}

void HttpMultipartBody::Finish() {
  if (finished_) return;
  // The trailing "--" marks the last boundary.
  pieces_.push_back(Piece{"--" + boundary_ + "--\r\n", nullptr});
  finished_ = true;
}

int64_t HttpMultipartBody::Size() const {
  int64_t total = 0;
  // Adds each file's size taken when it was opened and the literal texts. Before Finish this
  // leaves out the closing boundary.
  for (const Piece& piece : pieces_) total += piece.file ? piece.file->Size() : static_cast<int64_t>(piece.text.size());
  return total;
}

// Fills the buffer across piece boundaries. With room for 100 bytes and an 80-byte header, it
// copies the 80, moves on, and asks the file for 20.
size_t HttpMultipartBody::Read(char* buffer, size_t size) {
  size_t written = 0;
  while (written < size && current_ < pieces_.size()) {
    Piece& piece = pieces_[current_];
    size_t got;
    if (piece.file) {
      got = piece.file->Read(buffer + written, size - written);
    } else {
      got = std::min(size - written, piece.text.size() - offsetInText_);
      std::memcpy(buffer + written, piece.text.data() + offsetInText_, got);
      offsetInText_ += got;
    }
    written += got;
    // A file piece ends when its read gives 0; a text piece ends when its offset reaches its
    // length. Either way the next piece starts at offset 0.
    if (got == 0 || (!piece.file && offsetInText_ == piece.text.size())) {
      ++current_;
      offsetInText_ = 0;
    }
  }
  return written;
}

void HttpMultipartBody::Rewind() {
  // Cursor and every file go back to the start, so a second send repeats the same bytes.
  current_ = 0;
  offsetInText_ = 0;
  for (Piece& piece : pieces_)
    if (piece.file) piece.file->Rewind();
}

}  // namespace rz::http
