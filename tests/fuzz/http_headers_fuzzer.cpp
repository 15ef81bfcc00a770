// Reply headers and URLs from servers: Set-Cookie parsing, cookie matching and URL parsing.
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
  rz::ParseHttpUrl(url);
  rz::RedactUrl(url);
  rz::PelkCookieManager manager;
  manager.ApplySetCookies("https://host.example/a", headers);
  manager.ApplySetCookies(url, headers);
  std::string lines = manager.GetCookieHeader(url);
  if (lines.find('\r') != std::string::npos) __builtin_trap();  // no header injection
  manager.AsJson();
  manager.ClearUrlCookies(url);
  return 0;
}
