// Runs the engine's transfers on a multi handle of its own, so that the engine decides how long
// each wait for the network lasts: libcurl's own loop (curl_easy_perform) wakes about once a
// second while nothing moves, and a time-out judged in its callbacks would be late by up to that.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/fork_safety.h"

namespace rz::http::engine {

struct TransferEnd {
  CURLcode code = CURLE_OK;
  // The connection the transfer left open for the next one; CURL_SOCKET_BAD when none. libcurl
  // names it only while the handle is still on the multi handle, so it is asked before it leaves.
  curl_socket_t openSocket = CURL_SOCKET_BAD;
};

class TransferDriver {
 public:
  using Clock = std::chrono::steady_clock;
  // The latest moment the engine must see the transfer again, given the time now.
  using NextLook = std::function<Clock::time_point(Clock::time_point now)>;

  TransferDriver() = default;
  ~TransferDriver();
  TransferDriver(const TransferDriver&) = delete;
  TransferDriver& operator=(const TransferDriver&) = delete;

  // Runs `easy`'s transfer to its end, as curl_easy_perform would, on the connections this driver
  // keeps open from one transfer to the next. No wait outlasts `nextLook`: after each, libcurl
  // runs the transfer's callbacks, where the engine looks at its clocks.
  TransferEnd Perform(CURL* easy, const NextLook& nextLook);

 private:
  struct MultiDeleter {
    void operator()(CURLM* multi) const;
  };
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  ForkStamp madeIn_;  // see common/fork_safety.h
};

}  // namespace rz::http::engine
