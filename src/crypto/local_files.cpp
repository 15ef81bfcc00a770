// File-system helpers of the HTTP helpers.
#include "crypto/local_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/paths.h"
#include "crypto/http_url.h"

namespace rz::http {
namespace {

// Creates each prefix in turn: "a/b/c" tries "a", "a/b" and "a/b/c", skipping ones that already
// exist. A leading "/" gives an empty first prefix, which is skipped. The final DirectoryExists is
// needed because EEXIST also arises for a plain file of that name.
bool MakeDirectories(const std::string& path, mode_t mode) {
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    partial = path.substr(0, slash == std::string::npos ? path.size() : slash);
    if (!partial.empty() && mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return DirectoryExists(path);
}

}  // namespace

// Uses HOME, or the password database when HOME is unset or empty. It gives "" when neither yields
// a directory or the directory cannot be made. The result ends with "/" so file names can be
// appended directly.
std::string UserTempDir() {
  const char* home = std::getenv("HOME");
  std::string homeDir = home && *home ? home : "";
  if (homeDir.empty()) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) homeDir = found->pw_dir;
  }
  if (homeDir.empty()) return "";
  std::string dir = MakePath({homeDir, ".local", "pelk", "tmp"});
  if (!MakeDirectories(dir, 0700)) return "";
  return dir + "/";
}

// First turns each ".." pair into "_": "a...b" becomes "a_.b", and "../x" becomes "_/x". Then it
// drops control characters, DEL and the listed characters, so "_/x" becomes "_x". Finally it trims
// leading and trailing spaces; an all-space name gives "".
std::string SanitizeFileName(std::string_view name) {
  std::string step;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' && i + 1 < name.size() && name[i + 1] == '.') {
      step += '_';
      ++i;
    } else {
      step += name[i];
    }
  }
  std::string result;
  for (unsigned char c : step) {
    if (c < 32 || c == 0x7F || std::strchr("/\\|:<>*?;`\"", c)) continue;
    result += static_cast<char>(c);
  }
  size_t first = result.find_first_not_of(" ");
  if (first == std::string::npos) return "";
  size_t last = result.find_last_not_of(" ");
  return result.substr(first, last - first + 1);
}

// Writes a hidden temporary in the same directory, so rename replaces the target in one step:
// "dir/f.txt" uses "dir/.f.txt.XXXXXX". On any failure the temporary is removed and the target is
// left untouched. fsync runs only when flush is set.
bool WriteFileAtomically(const std::string& path, std::string_view content, bool flush) {
  std::string dir = ExtractFileDir(path);
  std::string temp = MakePath({dir.empty() ? "." : dir, "." + path.substr(dir.size() + (dir.empty() ? 0 : 1)) + ".XXXXXX"});
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = true;
  for (size_t written = 0; ok && written < content.size();) {
    ssize_t count = write(fd, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    ok = count > 0;
    if (ok) written += static_cast<size_t>(count);
  }
  // mkstemp creates the file as 0600; the result is given 0644 whatever the target had.
  fchmod(fd, 0644);
  if (ok && flush) ok = fsync(fd) == 0;
  // close runs even after a failed write, so the descriptor is always released.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// Accepts only file URLs for this machine: an empty host, "localhost", or the gethostname result,
// compared without case. Any query or fragment is cut off, and the rest is percent-decoded and
// prefixed with "/". Any other URL gives nothing.
std::optional<std::string> LocalFileOfUrl(std::string_view url) {
  std::optional<ParsedUrl> parsed = ParseUrl(url);
  if (!parsed || parsed->scheme != "file") return std::nullopt;
  if (!parsed->host.empty() && strcasecmp(parsed->host.c_str(), "localhost") != 0) {
    char hostName[256] = {0};
    if (gethostname(hostName, sizeof hostName - 1) != 0 || strcasecmp(parsed->host.c_str(), hostName) != 0)
      return std::nullopt;
  }
  std::string path = parsed->address.substr(0, parsed->address.find_first_of("?#"));
  return "/" + PercentDecode(path);
}

// Seconds since the epoch of the last change, following links; -1 when stat fails.
int64_t FileModificationTime(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_mtime;
}

}  // namespace rz::http
