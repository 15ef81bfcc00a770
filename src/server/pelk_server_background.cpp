// The background request: a worker thread (4 MiB of stack) that runs one request on a copy of
// the server and calls the completion callback on that same thread. A Python host runs no
// main-thread message loop, so a callback waiting for one would never come.
#include <pthread.h>

#include <chrono>
#include <cstdio>

#include "common/forced_unwind.h"
#include "crypto/random_bytes.h"
#include "server/pelk_server_connection.h"
#include "server/server_request_thread.h"

namespace rz::server {
namespace {

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One text item as it is; name/value pairs URL-encoded and joined by "&".
std::string QueryText(const VariantArray& args) {
  if (args.size() == 1 && args[0].IsText()) return args[0].TextValue();
  return EncodeUrlParameters(args);
}

}  // namespace

ServerRequestThread::ServerRequestThread(PelkServer& server, std::string action, std::string query,
                                         ServerRequestCallback callback, std::string method, std::string data)
    : server_(PelkServer::Create()),
      action_(std::move(action)),
      query_(std::move(query)),
      method_(std::move(method)),
      data_(std::move(data)),
      callback_(std::move(callback)),
      requestId_(crypto::RandomUuid(GuidStyle::LowerBraced)) {
  server_->Assign(server);
}

std::shared_ptr<ServerRequestThread> ServerRequestThread::Start(PelkServer& server, std::string action,
                                                                std::string query, ServerRequestCallback callback,
                                                                std::string method, std::string data) {
  auto thread = std::make_shared<ServerRequestThread>(server, std::move(action), std::move(query), std::move(callback),
                                                      std::move(method), std::move(data));
  thread->self_ = thread;
  thread->started_ = true;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackSize);
  int failed = pthread_create(&thread->thread_, &attributes, &ServerRequestThread::Run, thread.get());
  pthread_attr_destroy(&attributes);
  if (failed) {
    thread->started_ = false;
    thread->self_.reset();
    throw EPelkException("Unable to start the server request thread");
  }
  return thread;
}

ServerRequestThread::~ServerRequestThread() {
  if (!started_) return;
  // Freed by its own callback: the thread cannot wait for itself, it ends on its own.
  if (pthread_equal(thread_, pthread_self())) pthread_detach(thread_);
  else pthread_join(thread_, nullptr);
}

void ServerRequestThread::WaitFor() {
  if (madeIn_.Inherited()) {
    if (!finished_) throw EPelkException("The server request runs in the process this one was forked from");
    return;
  }
  std::unique_lock<std::mutex> guard(lock_);
  done_.wait(guard, [this] { return finished_; });
}

bool ServerRequestThread::Finished() {
  if (madeIn_.Inherited()) return finished_;  // the child runs no other thread
  std::lock_guard<std::mutex> guard(lock_);
  return finished_;
}

// Not noexcept, nor is Execute: a callback into Python may end the thread by a forced unwind
// (common/forced_unwind.h), which must reach this root.
void* ServerRequestThread::Run(void* self) {
  auto* thread = static_cast<ServerRequestThread*>(self);
  // The last reference may be this one: the object then goes when the thread ends, on its own
  // thread, whichever way it ends.
  std::shared_ptr<ServerRequestThread> keep = std::move(thread->self_);
  thread->Execute();
  return nullptr;
}

void ServerRequestThread::Execute() {
  // Told on every way out, the unwind that ends the thread included: no waiter waits for ever.
  struct Finish {
    ServerRequestThread& thread;
    ~Finish() {
      std::lock_guard<std::mutex> guard(thread.lock_);
      thread.finished_ = true;
      thread.done_.notify_all();
    }
  } finish{*this};
  // Shown by debuggers and ps; the system keeps the first 15 characters.
  std::string name = "ServerRequest " + server_->GetPelkServerURL() + " " + action_;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  startMs_ = MonotonicMs();
  try {
    VariantArray args;
    if (!query_.empty()) args.push_back(Variant::Text(query_));
    server_->HttpRequest(response_, action_, args, method_, false, false, "application/json", data_);
  } catch (const std::exception& error) {
    response_.SetClientError(server_->GetPelkServerURL() + "/" + action_, error);
  }
  endMs_ = MonotonicMs();
  if (callback_ && !terminated_) {
    // The callback's failure has nowhere to go on this thread: it ends with the request.
    CatchAllButForcedUnwind([&] { callback_(requestId_, response_); }, [] {});
  }
}

std::shared_ptr<ServerRequestThread> PelkServer::HttpRequestAsync(const std::string& action, const VariantArray& args,
                                                                  ServerRequestCallback callback,
                                                                  const std::string& method, const std::string& data,
                                                                  const std::shared_ptr<ServerRequestThread>& previous) {
  std::string query = QueryText(args);
  if (previous && previous->Method() == method && previous->Action() == action && previous->Query() == query &&
      previous->Data() == data)
    return previous;
  return ServerRequestThread::Start(*this, action, query, std::move(callback), method, data);
}

}  // namespace rz::server
