// File URLs and file times for the HTTP helpers.
#include "http/local_files.h"

#include <sys/stat.h>
#include <unistd.h>


#include "common/text/ascii.h"
#include "http/http_url.h"

namespace rz::http {
// Parses the text and hands it to the ParsedUrl overload; a text ParseHttpUrl rejects gives
// nothing.
std::optional<std::string> LocalFileOfUrl(std::string_view url) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  return parsed ? LocalFileOfUrl(*parsed) : std::nullopt;
}

std::optional<std::string> LocalFileOfUrl(const ParsedUrl& url) {
  if (url.scheme != "file") return std::nullopt;
  // Host names are compared with ASCII case ignored, so "LOCALHOST" or this machine's name in any
  // case is accepted.
  if (!url.host.empty() && !SameTextAscii(url.host, "localhost")) {
    // The zeroed buffer and the size passed minus one keep a final zero byte, so the name stays
    // terminated even when gethostname truncates it.
    char hostName[256] = {0};
    if (gethostname(hostName, sizeof hostName - 1) != 0 || !SameTextAscii(url.host, hostName))
      return std::nullopt;
  }
  std::string path = url.address.substr(0, url.address.find_first_of("?#"));
  return "/" + PercentDecode(path);
}

int64_t FileModificationTime(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_mtime;
}

}  // namespace rz::http
