// The handler types of the HTTP helpers and the process-wide defaults a host may install.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/fork_safety.h"
#include "common/secret_text.h"

namespace rz::http {

// What an authorize handler may change before the request goes once more.
struct HttpRequestState {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines; the handler may add or replace some
  std::string user;                  // Basic credentials for the next try
  SecretText password;
  int status = 0;                    // the status that asked for authentication
};

// Returns true when it prepared credentials for one more try.
using AuthorizeHandler = std::function<bool(HttpRequestState& request, const std::string& challenge)>;
// Returns the password of the client private key of that certificate.
using KeyPasswordHandler = std::function<SecretText(const std::string& clientCertificatePath)>;
// Told, with the client certificate path, that the client key could not be decrypted.
using BadKeyPasswordHandler = std::function<void(const std::string& clientCertificatePath)>;
// Called when the proxy refused the connection; it may change (or empty) the proxy text.
using ProxyErrorHandler = std::function<void(std::string& proxy)>;
// Told of every completed download; times in seconds since 1970-01-01 UTC.
using WgetAuditHook = std::function<void(const std::string& sourceType, const std::string& source,
                                         const std::string& url, int64_t totalDownloaded, int64_t startTime,
                                         int64_t endTime)>;

// A process-wide handler read by requests on any thread while another thread may replace it:
// readers take a counted copy, so a replaced handler stays alive until its last call returns.
// A forked child keeps the parent's handler.
template <class Handler>
class HandlerSlot {
 public:
  std::shared_ptr<const Handler> Get() const {
    std::lock_guard<ForkSafeMutex> guard(lock_);
    return handler_;
  }
  void Set(Handler handler) {
    auto replacement = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard<ForkSafeMutex> guard(lock_);
    handler_.swap(replacement);
  }
  void SetShared(std::shared_ptr<const Handler> handler) {
    std::lock_guard<ForkSafeMutex> guard(lock_);
    handler_.swap(handler);
  }

 private:
  mutable ForkSafeMutex lock_{AtFork::Wait};
  std::shared_ptr<const Handler> handler_;
};

HandlerSlot<KeyPasswordHandler>& DefaultOnGetPrivateKeyPassword();
HandlerSlot<BadKeyPasswordHandler>& DefaultOnBadPrivateKeyPassword();
HandlerSlot<AuthorizeHandler>& DefaultOnHttpAuthorize();
HandlerSlot<WgetAuditHook>& OnWgetAudit();

}  // namespace rz::http
