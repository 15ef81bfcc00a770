// Client of the agent's key/value cache service on the loopback address, over one kept connection.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_text.h"
#include "http/http_response.h"

namespace rz::http {
class HttpClient;
}

namespace rz::server {

// Not for two threads at once: its owner serialises its use.
class PelkMemcacheClient {
 public:
  PelkMemcacheClient(std::string port, bool useTls, int timeoutMs, bool loginRequired);
  ~PelkMemcacheClient();
  PelkMemcacheClient(const PelkMemcacheClient&) = delete;
  PelkMemcacheClient& operator=(const PelkMemcacheClient&) = delete;

  // Ready to send: the connection set up for Port, and a token when one is needed.
  bool Connect();
  bool Login();
  bool SetValue(const std::string& key, std::string_view value, int64_t ttl);
  std::string GetValue(const std::string& key, std::string_view defaultValue);
  bool DeleteKey(const std::string& key);
  bool HasKey(const std::string& key);
  // Raises when the service's count is not a decimal integer.
  int64_t Count();

  const std::string& Token() const { return token_.str(); }
  const std::string& LastError() const { return lastError_; }
  bool LoginRequired() const { return loginRequired_; }
  void SetPort(std::string port);

 private:
  http::HttpResponse Send(const char* method, const std::string& target, std::string_view body = {},
                    bool keepAlive = true);
  // Connects and sends; nothing, with LastError set, when no reply came (and lastFailureFinal_
  // set when another attempt would only repeat the failure).
  std::optional<http::HttpResponse> Exchange(const char* method, const std::string& target, std::string_view body = {});
  void ConnectionFailed(const std::exception& failure);
  // A 401 or 403 makes the next Connect log in again.
  void ForgetTokenOnRefusal(int status);
  std::string BaseUrl() const;

  SecretText token_;
  std::string port_;
  std::optional<uint16_t> portNumber_;  // nothing when port_ is not a port: nothing is then sent
  int timeoutMs_;
  bool useTls_;
  std::unique_ptr<http::HttpClient> client_;
  std::string clientPort_;  // the port client_'s connection was made for
  std::string lastError_;
  bool loginRequired_;
  bool lastFailureFinal_ = false;  // the last exchange failed in a way a retry would repeat
};

// The operating-system user name the login sends.
std::string MemcacheUserName();

}  // namespace rz::server
