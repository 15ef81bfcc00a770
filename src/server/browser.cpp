// The browser launch through xdg-open, reaped in the background so that no zombie stays.
#include "server/browser.h"

#include "common/log/log.h"
#include "http/http_url.h"
#include "system/process_runner.h"

namespace rz::server {

bool OpenUrlInBrowser(const std::string& url) {
  std::optional<http::ParsedUrl> parsed = http::ParseHttpUrl(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    Log(LogLevel::Error, "Not opening a browser on " + http::RedactUrl(url) + ": only http and https pages are opened");
    return false;
  }
  Log(LogLevel::Info, "Opening in the browser: " + http::RedactUrl(url));
  try {
    // A window program: detached from our terminal, so that closing it leaves the browser open.
    system::ReapInBackground(
        system::StartProcess({"xdg-open", url}, {.streams = system::ProcessStreams::Null, .newSession = true}));
  } catch (const system::EProcessError&) {
    Log(LogLevel::Warning, "Unable to start xdg-open: open " + http::RedactUrl(url) + " by hand");
    return false;
  }
  return true;
}

}  // namespace rz::server
