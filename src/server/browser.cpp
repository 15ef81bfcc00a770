// The browser launch through xdg-open, reaped in the background so that no zombie stays.
#include "server/browser.h"

#include "common/log.h"
#include "http/http_url.h"
#include "system/process_runner.h"

namespace rz::server {

bool OpenUrlInBrowser(const std::string& url) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    Log(LogLevel::Error, "Not opening a browser on " + RedactUrl(url) + ": only http and https pages are opened");
    return false;
  }
  Log(LogLevel::Info, "Opening in the browser: " + RedactUrl(url));
  try {
    // A window program: detached from our terminal, so that closing it leaves the browser open.
    ReapInBackground(StartProcess({"xdg-open", url}, {.streams = ProcessStreams::Null, .newSession = true}));
  } catch (const EProcessError&) {
    Log(LogLevel::Warning, "Unable to start xdg-open: open " + RedactUrl(url) + " by hand");
    return false;
  }
  return true;
}

}  // namespace rz::server
