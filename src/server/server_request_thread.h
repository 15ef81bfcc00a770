// One server request run on a thread of its own, on a copy of the server object, with its
// completion told through a callback.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/fork_safety.h"
#include "server/pelk_server.h"

namespace rz::server {

class ServerRequestThread {
 public:
  static constexpr size_t kStackSize = 4 * 1024 * 1024;

  // Copies the server's settings and session (Assign) and starts at once. `query` is the query
  // text without "?". The thread holds its object until it ends, so an owner may drop it at
  // any time, its own callback included.
  static std::shared_ptr<ServerRequestThread> Start(PelkServer& server, std::string action, std::string query,
                                                    ServerRequestCallback callback, std::string method,
                                                    std::string data);
  ServerRequestThread(PelkServer& server, std::string action, std::string query, ServerRequestCallback callback,
                      std::string method, std::string data);
  // Waits for the thread's end (unless the thread itself lets the object go).
  ~ServerRequestThread();
  ServerRequestThread(const ServerRequestThread&) = delete;
  ServerRequestThread& operator=(const ServerRequestThread&) = delete;

  // The callback is not called once this was asked (the request itself runs to its end).
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // Waits until the request and its callback are done. In a forked child, where the request's
  // thread is the parent's and ends there only, it raises instead of waiting for ever.
  void WaitFor();
  bool Finished();

  const std::string& RequestId() const { return requestId_; }
  const std::string& Action() const { return action_; }
  const std::string& Query() const { return query_; }
  const std::string& Method() const { return method_; }
  const std::string& Data() const { return data_; }
  // The response, once Finished.
  const http::HttpResponse& Response() const { return response_; }
  int64_t StartMs() const { return startMs_; }
  int64_t EndMs() const { return endMs_; }

 private:
  static void* Run(void* self);
  void Execute();

  PelkServerPtr server_;
  std::string action_, query_, method_, data_;
  ServerRequestCallback callback_;
  std::string requestId_;
  http::HttpResponse response_;
  int64_t startMs_ = 0, endMs_ = 0;
  std::atomic<bool> terminated_{false};
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  pthread_t thread_{};
  bool started_ = false;
  std::shared_ptr<ServerRequestThread> self_;  // held by the running thread
  // Inherited in a forked child, which has no thread of the request: it never waits for one, nor
  // takes lock_, which that thread may have held at the fork.
  ForkStamp madeIn_;
};

}  // namespace rz::server
