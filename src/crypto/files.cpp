// Reading and writing whole files with plain POSIX calls.
#include "crypto/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions.h"

namespace rz {
namespace {

// Returns true with the whole content, or false when open or a read fails. The fstat size is only
// a reservation hint; reading goes on until read returns 0, so a file reporting size 0 is still
// read fully. EINTR is retried.
bool ReadAll(const std::string& fileName, std::string& content) {
  int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.clear();
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

}  // namespace

std::string ReadCertificateFile(const std::string& fileName) {
  std::string content;
  if (!ReadAll(fileName, content)) throw EPelkException("Unable to open file " + fileName);
  return content;
}

std::string FileToStringOrEmpty(const std::string& fileName) {
  std::string content;
  // A missing file and an empty file both give the empty text.
  return ReadAll(fileName, content) ? content : std::string();
}

void WriteCertificateFile(const std::string& fileName, std::string_view content, bool secret) {
  // The open mode applies only when the file is created. The fchmod below also narrows an existing
  // secret file before any byte is written.
  int fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666);
  if (fd < 0) throw EPelkException("Unable to create file " + fileName + ": " + std::strerror(errno));
  bool ok = !secret || fchmod(fd, 0600) == 0;
  const char* data = content.data();
  size_t left = content.size();
  while (ok && left > 0) {
    ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin.
    ok = written > 0;
    if (ok) {
      data += written;
      left -= static_cast<size_t>(written);
    }
  }
  // errno is saved before close, so a write failure keeps its own reason. A close error is
  // reported only when every write succeeded.
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) throw EPelkException("Unable to write file " + fileName + ": " + std::strerror(error));
}

}  // namespace rz
