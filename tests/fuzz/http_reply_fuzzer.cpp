// Replies read off a kept connection: any bytes, arriving in pieces of any size, give a reply
// within the limits or an EHttpConnectionError, and never more bytes taken than given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_client.h"
#include "http/http_reply_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the piece size, the second whether the request was HEAD and whether
  // the server closes after the bytes.
  size_t step = data[0] % 32 + 1;
  bool head = data[1] & 1;
  bool closes = data[1] & 2;
  const char* wire = reinterpret_cast<const char*>(data + 2);
  size -= 2;
  rz::http::HttpResponse response;
  rz::http::HttpReplyLimits limits{.headBytes = 512, .headerLines = 8, .bodyBytes = 1024};
  rz::http::HttpReplyReader reader(response, head, limits);
  try {
    size_t at = 0;
    while (at < size && !reader.Complete()) {
      size_t piece = std::min(step, size - at);
      size_t taken = reader.Feed(wire + at, piece);
      if (taken > piece || (taken < piece && !reader.Complete())) __builtin_trap();
      at += taken;
      if (taken < piece) break;
    }
    if (closes && !reader.Complete()) reader.FeedEnd();
  } catch (const rz::http::EHttpConnectionError&) {
    return 0;
  }
  if (response.content.size() > limits.bodyBytes || response.headers.size() > limits.headBytes + 16) __builtin_trap();
  if (reader.KeepsConnection() && !reader.Complete()) __builtin_trap();
  return 0;
}
