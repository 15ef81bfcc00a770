// Response record operations, reason phrases and the request defaults.
#include "http/http_response.h"

#include <curl/curl.h>

#include <iterator>
#include <utility>

#include "common/exception_message.h"
#include "common/files.h"
#include "common/host_identity.h"
#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "http/html_to_text.h"
#include "http/http_url.h"

namespace rz::http {

// Rfc9110 names override only 413, 416 and 422; every other status falls through to the shared
// table. For example, 413 reads "Content Too Large" under Rfc9110 and "Payload Too Large" under
// Classic.
std::string_view HttpReasonPhrase(int status, ReasonNames names) {
  if (names == ReasonNames::Rfc9110) {
    switch (status) {
      case 413: return "Content Too Large";
      case 416: return "Range Not Satisfiable";
      case 422: return "Unprocessable Content";
      default: break;
    }
  }
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    case kClientSideConnectionError: return "Client Side Connection Error";
    // Any status not listed, including the 0 of a record that was never filled, reads "Invalid
    // Request".
    default: return "Invalid Request";
  }
}

namespace {

// Moves each element of `from` onto the end of `to`, keeping their order; `from` is left holding
// moved-from cookies.
void AppendMoved(PelkCookieArray& to, PelkCookieArray&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// Set-Cookie lines of the current headers are parsed against replyUrl, so each cookie is bound to
// the hop that sent it. This must run before the next reply overwrites headers and replyUrl, or
// that hop's cookies are lost.
void HttpResponse::KeepCookiesOfHop() { AppendMoved(earlierHopCookies, ParseSetCookieHeaders(replyUrl, headers)); }

// Resulting order: the redirect's earlier cookies, then the redirect's own, then this record's
// earlier ones. With redirect earlier [A], redirect sets [B] and this earlier [C], the result is
// [A, B, C].
void HttpResponse::ContinuesFrom(HttpResponse&& redirect) {
  redirect.KeepCookiesOfHop();
  AppendMoved(redirect.earlierHopCookies, std::move(earlierHopCookies));
  earlierHopCookies = std::move(redirect.earlierHopCookies);
}

// Clear runs first so no headers or cookies of a partial exchange survive. Status 400 makes
// RaiseOnError raise a "Client" error for it.
void HttpResponse::SetClientError(const std::string& requestUrl, const std::exception& error) {
  Clear();
  url = requestUrl;
  content = std::string("Http client error: ").append(MessageOf(error));
  status = 400;
  clientError = true;
}

JsonDoc HttpResponse::ContentAsJson() const {
  JsonDoc document;
  // A JSON body that fails to parse yields a fresh empty document, discarding anything TryParse
  // left behind; a non-JSON type skips parsing altogether.
  if (IsJson() && !JsonDoc::TryParse(content, document)) document = JsonDoc();
  return document;
}

std::string HttpResponse::ErrorText() const {
  // The body goes through HtmlToText and the URL through RedactUrl, so credentials and secret
  // query values stay out of the message.
  return "Error " + std::string(HttpReasonPhrase(status)) + " (" + std::to_string(status) +
         "): " + HtmlToText(content) + " for url: " + RedactUrl(url);
}

void HttpResponse::RaiseOnError() const {
  // 666 is grouped with 4xx as a client failure; statuses below 400, and 600 or above other than
  // 666, raise nothing.
  if ((status >= 400 && status <= 499) || status == kClientSideConnectionError)
    throw EHTTPException("Client " + ErrorText(), *this);
  if (status >= 500 && status <= 599) throw EHTTPException("Server " + ErrorText(), *this);
}

std::string HttpResponse::HeaderValue(std::string_view name) const {
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    std::string_view line(headers.data() + start, (end == std::string::npos ? headers.size() : end) - start);
    // A trailing CR is dropped so CRLF-terminated lines give values without "\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The name must be followed directly by ':'. So "Content-Type" does not match
    // "Content-Type-Options: x", while "content-type:  text/html" gives "text/html" (leading
    // spaces removed, trailing ones kept).
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithTextAscii(line, name)) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    // A last line without a closing LF is still examined before the loop stops.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

namespace {

constinit ForkSafeLazy<std::string> userAgent;  // read by transfers of threads that may still run while the process exits

}  // namespace

const std::string& GetDefaultUserAgent() {
  // The text is built on the first call; later calls return that same string.
  return userAgent.Get([] { return ApplicationName() + "/" + GetFileVersionText() + "L"; });
}

std::string GetAcceptLanguage() { return DefaultLanguage(); }

std::optional<int64_t> HttpDateToUnixTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // curl_getdate yields -1 for text it cannot read; empty text is turned away before the call.
  time_t moment = curl_getdate(text.c_str(), nullptr);
  if (moment == -1) return std::nullopt;
  return static_cast<int64_t>(moment);
}

}  // namespace rz::http
