// The peer-cache road of the download routine: the download through the peer-cache process,
// then its source told to the progress callback (or standard output) and to the audit hook.
#include <chrono>

#include "common/log/log_setup.h"
#include "common/paths.h"
#include "common/text/text_shape.h"
#include "http/http_handlers.h"
#include "http/http_url.h"
#include "peercache/peer_cache_process.h"

namespace rz::peercache {

bool PelkMGetProcess::Fetch(const std::string& url, std::string& destFile, const download::PelkWgetOptions& options,
                            const download::PrintProgressCallback& blockProgress, int64_t start) {
  TrackNetwork();
  // The last progress values, for the final report and the audit hook.
  int64_t received = 0, total = 0, speed = 0;
  download::PelkWgetOptions tracked = options;
  tracked.onPrintProgress = [&](int64_t r, int64_t t, int64_t s, const std::string& text) {
    received = r;
    total = t;
    speed = s;
    return blockProgress ? blockProgress(r, t, s, text) : false;
  };
  WgetSteps steps = 0;
  bool downloaded = Download(url, destFile, tracked, steps);
  if (options.peerSteps) *options.peerSteps = steps;
  int64_t end = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string source = WgetSourceType(steps);
  std::string stepsText = WgetStepsToText(steps);
  if (options.onPrintProgress) {
    options.onPrintProgress(received, total, speed,
                            FormatText("% % (using %) Debug steps:%", http::RedactUrl(url), options.hashHex, source, stepsText));
  } else if (!silent) {
    try {
      WriteStdout(source + "\n" + FormatText("Steps: %", stepsText) + "\n");
    } catch (const EPelkException&) {
      // A service without a console still gets its file: the lines are only information.
    }
  }
  if (auto hook = http::OnWgetAudit().Get()) (*hook)(source, NodeAddress(), http::RedactUrl(url), received, start, end);
  return downloaded && FileExists(destFile);
}

}  // namespace rz::peercache
