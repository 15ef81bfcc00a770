// The engine's own loop over a libcurl multi handle: waits bounded by the engine's clocks.
#include "http/transfer_driver.h"

#include <algorithm>
#include <string>

#include "common/exit_phase.h"
#include "common/net/wait_time.h"
#include "crypto/openssl_fork.h"
#include "http/http_client_internal.h"

namespace rz::http::engine {

namespace {

// The easy handle on the multi handle for one transfer, and off it again on every path: a handle
// on a multi handle can neither run alone (a connect-only visit) nor be freed.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    const CURLMcode code = curl_multi_add_handle(multi, easy);
    if (code != CURLM_OK)
      throw EHttpConnectionError(std::string("Unable to start the transfer: ") + curl_multi_strerror(code));
  }
  // Taken off mid-way (a caller's stop, a failure), the transfer's connection is closed and its
  // TLS state freed: OpenSSL work that a fork waits for (crypto/openssl_fork.h).
  ~Attached() {
    LeaveLookupRunning(easy_);
    crypto::OpenSslWork work;
    curl_multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// A failure of the loop itself, as curl_easy_perform reports one.
CURLcode LoopFailure(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
}

// The transfer's result once libcurl has ended it.
bool Ended(CURLM* multi, CURL* easy, CURLcode& result) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE || message->easy_handle != easy) continue;
    result = message->data.result;
    return true;
  }
  return false;
}

}  // namespace

void TransferDriver::MultiDeleter::operator()(CURLM* multi) const {
  ParkIfExiting();  // the cleanup ends the connections kept open: see common/exit_phase.h
  crypto::OpenSslWork work;  // and frees their TLS state: a fork waits for it (crypto/openssl_fork.h)
  curl_multi_cleanup(multi);
}

TransferDriver::~TransferDriver() {
  // A forked child's connections are the parent's: they stay untouched (common/fork_safety.h).
  if (madeIn_.Inherited()) AbandonInChild(multi_);
}

TransferEnd TransferDriver::Perform(CURL* easy, const NextLook& nextLook) {
  if (madeIn_.Inherited()) {
    AbandonInChild(multi_);
    madeIn_.Adopt();
  }
  if (!multi_) {
    multi_.reset(NewMultiHandle());
    if (!multi_) throw EHttpConnectionError("Unable to create an HTTP client");
  }
  CURLM* multi = multi_.get();
  Attached attached(multi, easy);
  TransferEnd end;
  for (;;) {
    ParkIfExiting();  // a step into the engine, back from a wait: see common/exit_phase.h
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
      end.code = LoopFailure(code);
      return end;
    }
    if (running == 0 && Ended(multi, easy, end.code)) break;
    const auto now = Clock::now();
    // At least a millisecond: a look that is due and that the callbacks let pass spins no loop.
    code = curl_multi_poll(multi, nullptr, 0, std::max(1, WaitMsUntil(nextLook(now), now)), nullptr);
    if (code != CURLM_OK) {
      end.code = LoopFailure(code);
      return end;
    }
  }
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &end.openSocket) != CURLE_OK) end.openSocket = CURL_SOCKET_BAD;
  return end;
}

}  // namespace rz::http::engine
