// The outcome of one HTTP exchange, the exception that carries it, and the request defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/exceptions.h"
#include "common/values/json_doc.h"
#include "http/cookie_manager.h"

namespace rz::http {

// Status of an exchange that obtained no reply on the client side.
inline constexpr int kClientSideConnectionError = 666;

struct HttpResponse {
  std::string method;       // the request method of the exchange
  std::string headers;      // the final reply's header lines, LF-separated, as received
  std::string replyUrl;     // the URL that sent them: the last hop of the redirects followed
  // What the replies before the final one set (the redirects followed, a challenge answered), in
  // the order they came, each cookie bound to the URL of its own reply: of an earlier reply only
  // its cookies are kept, not its headers.
  PelkCookieArray earlierHopCookies;
  std::string contentType;  // as sent
  std::string content;      // the reply body
  int64_t contentLength = -1;
  std::string url;
  int status = 0;
  bool clientError = false;  // no reply came: content is our own error text, not a body

  void Clear() { *this = HttpResponse(); }
  // This reply is a redirect about to be followed, or a challenge about to be answered, into the
  // same record: the cookies it sets join earlierHopCookies before the next reply replaces its
  // headers.
  void KeepCookiesOfHop();
  // This is the reply to `redirect`, got into a record of its own: the cookies of the hops up to
  // and including `redirect` come before those of this reply's own earlier hops.
  void ContinuesFrom(HttpResponse&& redirect);
  // A request that failed before any reply existed.
  void SetClientError(const std::string& requestUrl, const std::exception& error);
  const std::string& GetContent() const { return content; }
  // Exactly "application/json": a content type with parameters does not count.
  bool IsJson() const { return contentType == "application/json"; }
  // The body as a document when IsJson and it parses; an empty document otherwise.
  JsonDoc ContentAsJson() const;
  // "Error % (%): % for url: %" with the reason phrase, the status, the body as text and the URL.
  std::string ErrorText() const;
  // EHTTPException "Client ..." for 400-499 and 666, "Server ..." for 500-599; else nothing.
  void RaiseOnError() const;
  // The value of the first header line of that name (case ignored), "" when absent.
  std::string HeaderValue(std::string_view name) const;
};

inline int64_t GetResponseContentSize(const HttpResponse& response) { return response.contentLength; }

// Which names a reason phrase takes where RFC 9110 renamed it (413, 416, 422): the client's
// messages keep the older ones, a server of ours writes the current ones on its status lines.
enum class ReasonNames { Classic, Rfc9110 };

// The standard reason phrase; "Client Side Connection Error" for 666, "Invalid Request" when unknown.
std::string_view HttpReasonPhrase(int status, ReasonNames names = ReasonNames::Classic);
// An HTTP date (RFC 7231 and the older forms) as seconds since 1970; nothing when unreadable.
std::optional<int64_t> HttpDateToUnixTime(const std::string& text);

class EHTTPException : public EPelkException {
 public:
  EHTTPException(std::string message, HttpResponse response)
      : EPelkException(std::move(message)), response_(std::move(response)) {}
  const HttpResponse& Response() const noexcept { return response_; }

 private:
  HttpResponse response_;
};

// "<program>/<version><OS initial>" of the host process, computed once.
const std::string& GetDefaultUserAgent();
// The two-letter language of the environment (LC_ALL, LC_MESSAGES, LANG); "" when none.
std::string GetAcceptLanguage();

}  // namespace rz::http
