// Writing owner-only files with plain POSIX calls.
#include "crypto/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions.h"

namespace rz {

void WriteSecretFile(const std::string& fileName, std::string_view content) {
  // The mode given to open applies only when the file is created, so fchmod below also makes an
  // existing file owner-only.
  int fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw EPelkException("Unable to create file " + fileName + ": " + std::strerror(errno));
  bool ok = fchmod(fd, 0600) == 0;
  const char* data = content.data();
  size_t left = content.size();
  while (ok && left > 0) {
    ssize_t written = write(fd, data, left);
    // A write interrupted by a signal before writing anything is retried.
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) {
      data += written;
      left -= static_cast<size_t>(written);
    }
  }
  // errno is saved before close, which may overwrite it, so the thrown reason is that of the
  // failed fchmod or write. A close failure is reported only when everything before it succeeded.
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) throw EPelkException("Unable to write file " + fileName + ": " + std::strerror(error));
}

}  // namespace rz
