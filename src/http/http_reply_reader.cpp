// The bounded reader of one HTTP/1.1 reply (see http_reply_reader.h).
#include "http/http_reply_reader.h"

#include <algorithm>
#include <string_view>

#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/utf8.h"
#include "http/http_client.h"

namespace rz::http {
namespace {

// A chunk-size line longer than this raises; trailer lines are bounded by headBytes instead (see
// FeedLine).
constexpr size_t kChunkLineLimit = 4096;  // a chunk size with its extensions
// The reservation is capped at 4 MiB, so an announced 1 GiB body allocates that much only as its
// bytes arrive.
constexpr size_t kBodyReserveLimit = 4 << 20;  // an announced length is not trusted with more
// Interim replies before the final one: a server that sends them without end holds the reader
// for as long as it likes, each one well inside the time-out.
constexpr int kInterimReplyLimit = 8;

[[noreturn]] void Malformed(const std::string& what) {
  throw EHttpConnectionError("Malformed HTTP reply: " + what, false, false, EHttpConnectionError::Stage::Exchange);
}

[[noreturn]] void TooLarge(size_t limit) {
  throw EHttpConnectionError("The reply is larger than " + std::to_string(limit) + " bytes", false, false,
                             EHttpConnectionError::Stage::ReplyTooLarge);
}


// A header field name: no white space, no separator a peer could use to blur two names.
bool IsFieldName(std::string_view name) {
  // Control characters, space, DEL and every byte above 0x7f are refused, as well as the listed
  // separators.
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// Calls `each` with every comma-separated token of a header value, trimmed.
template <class Each>
void ForEachToken(std::string_view value, Each each) {
  // Empty tokens are passed on too: "a, ,b" gives "a", "" and "b", and an empty value gives one
  // empty token.
  while (true) {
    size_t comma = value.find(',');
    each(TrimAscii(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

uint64_t ParseContentLength(std::string_view value) {
  // At most 18 digits keeps length * 10 + digit below 2^64, as 10^18 is far under 1.8 * 10^19.
  // Signs, spaces and lists such as "12, 12" are refused.
  if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), IsAsciiDigit))
    Malformed("bad Content-Length \"" + std::string(Utf8Head(value, 40)) + "\"");
  uint64_t length = 0;
  for (char c : value) length = length * 10 + static_cast<uint64_t>(c - '0');
  return length;
}


}  // namespace

HttpReplyReader::HttpReplyReader(HttpResponse& response, bool headRequest, HttpReplyLimits limits)
    : response_(response), limits_(limits), headRequest_(headRequest) {}

size_t HttpReplyReader::Feed(const char* data, size_t size) {
  // Set once and never cleared: Started() reports whether any byte of this reply came at all.
  if (size > 0) started_ = true;
  size_t taken = 0;
  // The loop stops at Done, so bytes of a following reply on the connection are left to the
  // caller.
  while (taken < size && state_ != State::Done) {
    const char* at = data + taken;
    size_t left = size - taken;
    switch (state_) {
      case State::Head:
        taken += FeedHead(at, left);
        break;
      case State::Body:
      case State::ChunkData: {
        // Takes at most what is left of the body or chunk; the rest of this call's bytes go round
        // the loop in the next state.
        size_t part = static_cast<size_t>(std::min<uint64_t>(remaining_, left));
        TakeBody(at, part);
        taken += part;
        remaining_ -= part;
        // A Content-Length body ends the reply; a chunk ends in ChunkEnd, which expects the empty
        // line after the chunk data.
        if (remaining_ == 0) state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
        break;
      }
      case State::UntilClose:
        TakeBody(at, left);
        taken += left;
        break;
      default:
        taken += FeedLine(at, left);
        break;
    }
  }
  // A chunked reply announces no length; once complete its length is the number of bytes stored.
  if (state_ == State::Done && response_.contentLength < 0)
    response_.contentLength = static_cast<int64_t>(response_.content.size());
  return taken;
}

void HttpReplyReader::FeedEnd() {
  // Only a body without Content-Length or chunks ends at the close; in every other state short of
  // Done the close raises below, including a Content-Length body that came short.
  if (state_ == State::UntilClose) {
    state_ = State::Done;
    response_.contentLength = static_cast<int64_t>(response_.content.size());
  }
  if (state_ != State::Done) Malformed("the connection closed before the reply was complete");
}

size_t HttpReplyReader::FeedHead(const char* data, size_t size) {
  size_t before = line_.size();
  // The head gathers in line_ up to headBytes + 4 bytes, room for a head of exactly headBytes plus
  // its end marker; the bytes past the cap are not taken.
  line_.append(data, std::min(size, limits_.headBytes + 4 - before));
  // The head ends with an empty line; a bare LF ends a line too.
  size_t from = before < 3 ? 0 : before - 3;
  size_t end = std::string::npos;
  for (size_t lf = line_.find('\n', from); lf != std::string::npos; lf = line_.find('\n', lf + 1)) {
    // Both LF LF and LF CR LF end the head.
    if (lf + 1 < line_.size() && line_[lf + 1] == '\n') end = lf + 2;
    else if (lf + 2 < line_.size() && line_[lf + 1] == '\r' && line_[lf + 2] == '\n') end = lf + 3;
    if (end != std::string::npos) break;
  }
  if (end == std::string::npos) {
    // No end yet: within the bound the bytes are taken and more are awaited; past it the reply
    // raises.
    if (line_.size() > limits_.headBytes) Malformed("the header is larger than " + std::to_string(limits_.headBytes) + " bytes");
    return line_.size() - before;
  }
  // Bytes after the end of the head are cut off and not counted, so Feed hands them to the body
  // state. Example: before = 10 and end = 25 gives 15 bytes taken from this call.
  line_.resize(end);
  ParseHead();
  return end - before;
}

// What the head says about the body's framing and the connection.
struct HttpReplyReader::HeadFraming {
  bool http10 = false;
  bool chunked = false;
  bool hasTransferEncoding = false;
  bool hasLength = false;
  uint64_t length = 0;
  bool askedKeepAlive = false;
};

void HttpReplyReader::ParseHead() {
  // line_ is cleared after the move, since it becomes the buffer of the chunk lines.
  std::string head = std::move(line_);
  line_.clear();
  response_.headers.clear();
  response_.contentType.clear();
  // These fields are reset for each head, so an interim reply leaves nothing in the final one.
  response_.contentLength = -1;
  std::string_view rest(head);
  bool statusLine = true;
  size_t lines = 0;
  HeadFraming framing;
  keepAlive_ = true;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // The head kept by FeedHead always ends with an LF, so each line found here has one.
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
      Malformed("a header line holds a NUL or a lone CR");
    if (statusLine) {
      statusLine = false;
      framing.http10 = ReadStatusLine(line);
    } else {
      if (++lines > limits_.headerLines) Malformed("more than " + std::to_string(limits_.headerLines) + " header lines");
      ReadHeaderLine(line, framing);
    }
    // The status line is stored too, as the first header line.
    response_.headers.append(line);
    response_.headers += '\n';
  }
  // An HTTP/1.0 server closes after the reply unless it sent "Connection: keep-alive"; "close" was
  // already handled in ReadHeaderLine.
  if (framing.http10 && !framing.askedKeepAlive) keepAlive_ = false;
  // A Transfer-Encoding whose tokens are all empty; any named coding other than a single chunked
  // already raised in ReadHeaderLine.
  if (framing.hasTransferEncoding && !framing.chunked) Malformed("an empty Transfer-Encoding");
  int status = response_.status;
  // Example: "100 Continue" clears the headers and returns with the state still Head, so the next
  // bytes are read as a new head.
  if (status >= 100 && status < 200) {
    // An interim reply: the final one follows on the same connection.
    if (status == 101) Malformed("a protocol switch that was not asked for");
    if (++interimReplies_ > kInterimReplyLimit)
      Malformed("more than " + std::to_string(kInterimReplyLimit) + " interim replies");
    response_.headers.clear();
    return;  // still reading a head
  }
  StartBody(framing);
}

bool HttpReplyReader::ReadStatusLine(std::string_view line) {
  // "HTTP/1.x SSS reason"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !IsAsciiDigit(line[7]) || line[8] != ' ' ||
      !IsAsciiDigit(line[9]) || !IsAsciiDigit(line[10]) || !IsAsciiDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
    Malformed("bad status line \"" + std::string(Utf8Head(line, 80)) + "\"");
  // Example: "HTTP/1.1 204" gives 204 and false; "HTTP/1.0 200 OK" gives 200 and true.
  response_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return line[7] == '0';
}

void HttpReplyReader::ReadHeaderLine(std::string_view line, HeadFraming& framing) {
  // A line starting with white space would continue the previous one (line folding); it is refused
  // rather than joined.
  if (line.front() == ' ' || line.front() == '\t') Malformed("a folded header line");
  size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || !IsFieldName(name))
    Malformed("bad header line \"" + std::string(Utf8Head(line, 80)) + "\"");
  std::string_view value = TrimAscii(line.substr(colon + 1));
  if (SameTextAscii(name, "Content-Type")) {
    // The first Content-Type wins; later ones are ignored.
    if (response_.contentType.empty()) response_.contentType = value;
  } else if (SameTextAscii(name, "Content-Length")) {
    uint64_t announced = ParseContentLength(value);
    // Repeating the same length is accepted; two different values raise.
    if (framing.hasLength && announced != framing.length) Malformed("two different Content-Length values");
    framing.hasLength = true;
    framing.length = announced;
  } else if (SameTextAscii(name, "Transfer-Encoding")) {
    framing.hasTransferEncoding = true;
    ForEachToken(value, [&](std::string_view coding) {
      if (coding.empty()) return;
      // Only chunked framing is read; a coding after it would leave the body unreadable.
      if (!SameTextAscii(coding, "chunked") || framing.chunked)
        Malformed("unsupported transfer coding \"" + std::string(Utf8Head(value, 40)) + "\"");
      framing.chunked = true;
    });
  } else if (SameTextAscii(name, "Connection")) {
    ForEachToken(value, [&](std::string_view option) {
      if (SameTextAscii(option, "close")) keepAlive_ = false;
      if (SameTextAscii(option, "keep-alive")) framing.askedKeepAlive = true;
    });
  }
}

void HttpReplyReader::StartBody(const HeadFraming& framing) {
  int status = response_.status;
  if (framing.hasLength) response_.contentLength = static_cast<int64_t>(framing.length);
  // These replies never have a body: the state goes straight to Done and any announced length is
  // kept as reported, else 0.
  if (headRequest_ || status == 204 || status == 304) {
    state_ = State::Done;
    if (!framing.hasLength) response_.contentLength = 0;
    return;
  }
  if (framing.chunked) {
    // Both framings at once is how a request is smuggled past a proxy: the chunks are read and
    // the connection is not used again.
    if (framing.hasLength) keepAlive_ = false;
    response_.contentLength = -1;
    state_ = State::ChunkSize;
  } else if (framing.hasLength) {
    // Checked before any body byte is read, so an oversized announced body fails at once.
    if (framing.length > limits_.bodyBytes) TooLarge(limits_.bodyBytes);
    response_.content.reserve(static_cast<size_t>(std::min<uint64_t>(framing.length, kBodyReserveLimit)));
    remaining_ = framing.length;
    state_ = framing.length == 0 ? State::Done : State::Body;
  } else {
    // Without framing the body runs until the close, so the connection cannot carry another
    // request.
    keepAlive_ = false;
    state_ = State::UntilClose;
  }
}

size_t HttpReplyReader::FeedLine(const char* data, size_t size) {
  std::string_view bytes(data, size);
  size_t lf = bytes.find('\n');
  size_t part = lf == std::string_view::npos ? size : lf + 1;
  // Chunk lines are capped at 4096 bytes; a trailer line is capped at headBytes, and all trailers
  // together are capped in ParseLine.
  size_t limit = state_ == State::Trailers ? limits_.headBytes : kChunkLineLimit;
  if (line_.size() + part > limit) Malformed("a chunk line or trailer is larger than " + std::to_string(limit) + " bytes");
  line_.append(data, part);
  if (lf != std::string_view::npos) ParseLine();
  return part;
}

void HttpReplyReader::ParseLine() {
  std::string_view line(line_);
  // Drops the LF that FeedLine put at the end, then an optional CR.
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  switch (state_) {
    case State::ChunkSize: {
      uint64_t size = 0;
      size_t digits = 0;
      for (; digits < line.size() && HexDigitValue(line[digits]) >= 0; ++digits) {
        // At most 15 hex digits, 60 bits, so size * 16 cannot overflow; a 16th digit raises.
        if (digits == 15) Malformed("a chunk size out of range");
        size = size * 16 + static_cast<uint64_t>(HexDigitValue(line[digits]));
      }
      std::string_view after = TrimAscii(line.substr(digits));
      // Example: "1a;name=x" gives 26 with an extension after it, which is skipped; "1a x" and
      // ";x" raise.
      if (digits == 0 || (!after.empty() && after.front() != ';')) Malformed("bad chunk size line");
      // The room left is bodyBytes minus what is stored, with std::min keeping it from going below
      // zero.
      if (size > limits_.bodyBytes - std::min(limits_.bodyBytes, response_.content.size())) TooLarge(limits_.bodyBytes);
      remaining_ = size;
      // A zero-size chunk ends the data; trailer lines follow up to an empty line.
      state_ = size == 0 ? State::Trailers : State::ChunkData;
      break;
    }
    case State::ChunkEnd:
      if (!line.empty()) Malformed("a chunk longer than its size");
      state_ = State::ChunkSize;
      break;
    case State::Trailers:
      // Each trailer line counts with its line end, so the total stays within the head's bound.
      framingBytes_ += line_.size();
      if (framingBytes_ > limits_.headBytes) Malformed("the trailers are larger than " + std::to_string(limits_.headBytes) + " bytes");
      if (line.empty()) state_ = State::Done;
      break;
    default:
      break;
  }
  line_.clear();
}

void HttpReplyReader::TakeBody(const char* data, size_t size) {
  // The same room check as for chunk sizes covers bodies with a length and bodies read to the
  // close.
  if (size > limits_.bodyBytes - std::min(limits_.bodyBytes, response_.content.size())) TooLarge(limits_.bodyBytes);
  response_.content.append(data, size);
}

}  // namespace rz::http
