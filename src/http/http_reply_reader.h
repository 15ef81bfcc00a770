// Reads one HTTP/1.1 reply off a kept connection as its bytes arrive: status line, header lines,
// and a body delimited by Content-Length, by chunks or by the server closing. Everything it reads
// comes from the peer, so every part has a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_response.h"

namespace rz::http {

struct HttpReplyLimits {
  size_t headBytes = 64 * 1024;  // status line and header lines together (trailers count too)
  size_t headerLines = 100;
  size_t bodyBytes = static_cast<size_t>(1) << 30;
};

class HttpReplyReader {
 public:
  // Fills `response`: status, headers (the status line first, one line each, LF-separated),
  // content type, content and content length. A reply to HEAD has no body whatever it announces.
  HttpReplyReader(HttpResponse& response, bool headRequest, HttpReplyLimits limits = {});

  // Takes the bytes that arrived and gives how many of them belong to this reply; bytes after a
  // complete reply are not taken. A malformed or oversized reply raises EHttpConnectionError.
  size_t Feed(const char* data, size_t size);
  // The server closed the connection: ends a body that runs to the close, raises when the reply
  // is cut short.
  void FeedEnd();

  bool Complete() const { return state_ == State::Done; }
  // Some byte of a reply came: a connection dropped before that may be retried.
  bool Started() const { return started_; }
  // The connection may carry the next request once this reply is complete.
  bool KeepsConnection() const { return keepAlive_ && Complete(); }

 private:
  enum class State : uint8_t { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done };

  struct HeadFraming;

  size_t FeedHead(const char* data, size_t size);
  void ParseHead();
  // Sets the status; true for an HTTP/1.0 server.
  bool ReadStatusLine(std::string_view line);
  void ReadHeaderLine(std::string_view line, HeadFraming& framing);
  // Chooses how the body is read, once the final head is in.
  void StartBody(const HeadFraming& framing);
  size_t FeedLine(const char* data, size_t size);  // chunk sizes, chunk ends and trailers
  void ParseLine();
  void TakeBody(const char* data, size_t size);

  HttpResponse& response_;
  HttpReplyLimits limits_;
  bool headRequest_;
  bool started_ = false;
  bool keepAlive_ = true;
  State state_ = State::Head;
  std::string line_;           // the head, or one line of the chunked framing, as it gathers
  size_t framingBytes_ = 0;    // trailers, bounded like the head
  int interimReplies_ = 0;
  uint64_t remaining_ = 0;     // of the body or of the current chunk
};

}  // namespace rz::http
