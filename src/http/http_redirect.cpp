// The redirect rule shared by the transfer engine and the management-server client.
#include "http/http_redirect.h"

#include "http/http_requests.h"

namespace rz::http {

// Only these five codes are followed; any other 3xx, such as 300 or 304, makes NextRedirect give
// nothing, so that reply stays the final one.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header line goes only when the name is directly followed by its colon (see RemoveHeaderLines).
// TLS is set from the target, so a redirect from https to http turns TLS off, and the host name to
// check becomes the new host.
void StripOriginCredentials(HttpTransfer& transfer, const ParsedUrl& target) {
  RemoveHeaderLines(transfer.headers, "Cookie");
  RemoveHeaderLines(transfer.headers, "Authorization");
  transfer.user.clear();
  transfer.password.Wipe();
  transfer.onAuthorize = nullptr;
  transfer.tls.clientCertificateFile.clear();
  transfer.tls.clientKeyFile.clear();
  transfer.tls.enabled = target.IsHttps();
  transfer.tls.hostName = target.host;
}

std::optional<RedirectStep> NextRedirect(const HttpTransfer& sent, const HttpResponse& reply) {
  if (!IsRedirectStatus(reply.status)) return std::nullopt;
  std::string location = reply.HeaderValue("Location");
  if (location.empty()) return std::nullopt;
  std::optional<ParsedUrl> base = ParseHttpUrl(sent.url);
  std::optional<ParsedUrl> target = base ? ResolveRedirect(*base, location) : std::nullopt;
  if (!target) return std::nullopt;
  // True for 307 and 308, and for GET and HEAD with any of these codes, since they keep their
  // method. Example: a POST answered by 302 gives false and is resent as a GET without a body; a
  // POST answered by 307 gives true.
  bool keepsBody = reply.status == 307 || reply.status == 308 || sent.method == "GET" || sent.method == "HEAD";
  bool sameOrigin = SameOrigin(*base, *target);
  // This also refuses a GET that carries a body when the target is another origin.
  if (keepsBody && !sameOrigin && (!sent.body.empty() || sent.bodySource)) return std::nullopt;
  // Starts as a copy of `sent`, so its headers, TLS settings and options carry over unless changed
  // below.
  RedirectStep step{sent, sameOrigin};
  HttpTransfer& next = step.transfer;
  next.url = std::move(target->text);
  if (!keepsBody) {
    next.method = "GET";
    next.body = {};
    next.bodySource = nullptr;
    next.contentType.clear();
    RemoveHeaderLines(next.headers, "Content-Encoding");
  }
  if (!sameOrigin) StripOriginCredentials(next, *target);
  return step;
}

}  // namespace rz::http
