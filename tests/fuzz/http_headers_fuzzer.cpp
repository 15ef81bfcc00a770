// Reply headers and URLs from servers: Set-Cookie parsing, cookie matching, URL parsing, the
// resolution of Locations and the redaction of URLs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/cookie_manager.h"
#include "http/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\n');
  std::string url = split == std::string::npos ? input : input.substr(0, split);
  std::string headers = split == std::string::npos ? "" : input.substr(split + 1);
  rz::http::ParseHttpUrl(url);
  rz::http::RedactUrl(url);
  rz::http::ResolveReference(url, headers.substr(0, headers.find('\n')));  // the first header line as a Location
  static const rz::http::ParsedUrl base = *rz::http::ParseHttpUrl("https://u:p@host.example/a/b;p?q#f");
  rz::http::ResolveRedirect(base, url);
  rz::http::PelkCookieManager manager;
  manager.ApplySetCookies("https://host.example/a", headers);
  manager.ApplySetCookies(url, headers);
  std::string lines = manager.GetCookieHeader(url);
  if (lines.find('\r') != std::string::npos) __builtin_trap();  // no header injection
  manager.AsJson();
  manager.ClearUrlCookies(url);
  return 0;
}
