// The browser launch through xdg-open, reaped in the background so that no zombie stays.
#include "server/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "common/log.h"
#include "http/http_url.h"

extern char** environ;

namespace rz::server {

bool OpenUrlInBrowser(const std::string& url) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    Log(LogLevel::Error, "Not opening a browser on " + url + ": only http and https pages are opened");
    return false;
  }
  Log(LogLevel::Info, "Opening in the browser: " + url);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    Log(LogLevel::Warning, "Unable to start xdg-open: open " + url + " by hand");
    return false;
  }
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace rz::server
