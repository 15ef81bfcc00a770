// The login session shared by servers and repositories (user, cookies, an encrypted store of
// secrets), and the connection context both of them implement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/fork_safety.h"
#include "common/secret_text.h"
#include "common/values/json_doc.h"
#include "http/cookie_manager.h"
#include "http/http_context_events.h"
#include "http/http_handlers.h"

namespace rz::http {

class PelkSession {
 public:
  virtual ~PelkSession() = default;
  // Runs `work` on the session's cookie list under the session's lock: network functions run
  // without the interpreter lock, so two threads may reach the same session at once.
  virtual void WithCookies(const std::function<void(PelkCookieManager&)>& work) = 0;
  virtual void Clear() = 0;
  virtual void RemovePassword(const std::string& key) = 0;
  virtual std::string GetSessionUser() = 0;
  virtual void SetSessionUser(const std::string& user) = 0;
  virtual void SetPassword(const std::string& key, const SecretText& secret) = 0;
  virtual bool GetPassword(const std::string& key, SecretText& secret) = 0;
  // A secret kept for one origin (ParsedUrl::Origin): found only by a lookup for that same origin,
  // so that what was given for one scheme, host and port never answers another under the same
  // key (a password given over https never goes out over plain http). It replaces whatever the
  // key held, bound or not; the plain lookup does not find it.
  virtual void SetOriginPassword(const std::string& key, const std::string& origin, const SecretText& secret) = 0;
  virtual bool GetOriginPassword(const std::string& key, const std::string& origin, SecretText& secret) = 0;
  virtual bool HasPassword(const std::string& key) = 0;
  // {"SessionUser", "CookieManager", "PasswordsCount"}: diagnostics, the secrets never shown.
  virtual JsonDoc ToJson() = 0;
};

using PelkSessionPtr = std::shared_ptr<PelkSession>;

// The connection context of repositories and servers: where and how to connect.
class PelkHttpContext {
 public:
  virtual ~PelkHttpContext() = default;
  virtual std::string GetClientCertificatePath() = 0;
  virtual std::string GetClientPrivateKeyPath() = 0;
  virtual std::string GetHttpProxy() = 0;
  // The event handlers live here, one storage for every kind of context.
  virtual AuthorizeHandler GetOnHttpAuthorize() { return events_.onHttpAuthorize; }
  virtual KeyPasswordHandler GetOnGetPrivateKeyPassword() { return events_.onGetPrivateKeyPassword; }
  virtual BadKeyPasswordHandler GetOnBadPrivateKeyPassword() { return events_.onBadPrivateKeyPassword; }
  virtual ProxyErrorHandler GetOnServerCallback() { return events_.onServerCallback; }
  // "0" no check, "1" the server's stripped-down bundle, anything else a CA file; "" the system trust.
  virtual std::string GetServerCABundle() = 0;
  virtual PelkSessionPtr GetSession() = 0;
  virtual int32_t GetDefaultTimeOutMS() = 0;
  virtual std::string GetSPNDomain() = 0;
  virtual std::string GetURL() = 0;
  virtual std::string GetToken() = 0;
  virtual void SetClientCertificatePath(const std::string& value) = 0;
  virtual void SetClientPrivateKeyPath(const std::string& value) = 0;
  virtual void SetHttpProxy(const std::string& value) = 0;
  virtual void SetOnHttpAuthorize(AuthorizeHandler handler) { events_.onHttpAuthorize = std::move(handler); }
  virtual void SetOnGetPrivateKeyPassword(KeyPasswordHandler handler) {
    events_.onGetPrivateKeyPassword = std::move(handler);
  }
  virtual void SetOnBadPrivateKeyPassword(BadKeyPasswordHandler handler) {
    events_.onBadPrivateKeyPassword = std::move(handler);
  }
  virtual void SetOnServerCallback(ProxyErrorHandler handler) { events_.onServerCallback = std::move(handler); }
  virtual void SetServerCABundle(const std::string& value) = 0;
  virtual void SetSession(PelkSessionPtr value) = 0;
  virtual void SetDefaultTimeOutMS(int32_t value) = 0;
  virtual void SetSPNDomain(const std::string& value) = 0;
  virtual void SetToken(const std::string& value) = 0;

 protected:
  PelkHttpContextEvents events_;
};

// The session of the module and of server objects. Secrets are held enciphered (AES-256-GCM
// under a key drawn at random by this process and never stored) and wiped when removed.
class PelkServerSession final : public PelkSession {
 public:
  PelkServerSession();
  ~PelkServerSession() override;

  void WithCookies(const std::function<void(PelkCookieManager&)>& work) override;
  void Clear() override;
  void RemovePassword(const std::string& key) override;
  std::string GetSessionUser() override;
  void SetSessionUser(const std::string& user) override;
  void SetPassword(const std::string& key, const SecretText& secret) override;
  bool GetPassword(const std::string& key, SecretText& secret) override;
  void SetOriginPassword(const std::string& key, const std::string& origin, const SecretText& secret) override;
  bool GetOriginPassword(const std::string& key, const std::string& origin, SecretText& secret) override;
  bool HasPassword(const std::string& key) override;
  JsonDoc ToJson() override;

  // The stored (enciphered) bytes of a key, for tests that check nothing is kept in the clear.
  std::string StoredBytesForTest(const std::string& key);

 private:
  void ClearLocked();
  // Held for short work on what it guards: a fork waits for it.
  BasicForkSafeMutex<std::recursive_mutex> lock_{AtFork::Wait};
  std::unique_ptr<PelkCookieManager> cookies_;
  struct StoredSecret {
    SecretText enciphered;
    std::string origin;  // "" for a secret of no origin
  };
  std::map<std::string, StoredSecret> secrets_;
  std::string user_;
};

}  // namespace rz::http
