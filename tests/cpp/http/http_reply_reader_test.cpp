// The kept-connection reply reader: framings fed whole and byte by byte, the bytes it leaves, and
// the replies it refuses. Malformed replies over a real socket are in test_memcache.py.
#include <gtest/gtest.h>

#include <string>

#include "http/http_client.h"
#include "http/http_reply_reader.h"

namespace rz::http {
namespace {

// Collects what one Feed run saw: the filled response, how many bytes the reader took in total,
// and whether it reported completion and a kept connection at the end.
struct Read {
  HttpResponse response;
  size_t taken = 0;
  bool complete = false;
  bool keeps = false;
};

// Feeds `wire` in pieces of `step` bytes (all at once for 0) until the reader stops taking them;
// `closed` ends with the server closing.
Read Feed(const std::string& wire, size_t step, bool head = false, bool closed = false, HttpReplyLimits limits = {}) {
  Read read;
  // The reader fills read.response as bytes arrive; head tells it no body follows whatever the
  // headers declare, as the head case below expects.
  HttpReplyReader reader(read.response, head, limits);
  // Feeding stops at the end of the wire or once the reader reports completion, so bytes past a
  // finished reply are never offered.
  for (size_t at = 0; at < wire.size() && !reader.Complete();) {
    // A step of 0 offers the whole remainder in one call; otherwise pieces of step bytes, the last
    // one shorter, e.g. step 4 over 10 bytes gives 4, 4, 2.
    size_t size = step ? std::min(step, wire.size() - at) : wire.size() - at;
    size_t used = reader.Feed(wire.data() + at, size);
    read.taken += used;
    // Taking fewer bytes than offered means the reply ended inside this piece; the rest belongs to
    // the next reply on the connection, so taken marks where that one starts.
    if (used < size) break;
    at += size;
  }
  // Only a case that says the server closed calls FeedEnd; for a reply framed by the close, as in
  // the until close case, this is what marks its end.
  if (closed) reader.FeedEnd();
  read.complete = reader.Complete();
  read.keeps = reader.KeepsConnection();
  return read;
}

// Every case holds exactly one reply, the interim 100 included, and is checked twice: all at once
// and one byte per call.
TEST(HttpReplyReader, FramingsWholeAndByteByByte) {
  struct Case {
    const char* name;
    std::string wire;
    bool head, closed;
    int status;
    std::string content;
    int64_t contentLength;
    bool keeps;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: a/b; q=1 \r\nContent-Length: 5\r\n\r\nhello", false, false, 200,
       "hello", 5, true},
      {"bare LF lines", "HTTP/1.1 404 Not Found\nContent-Length: 2\n\nno", false, false, 404, "no", 2, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3 ; x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       false, false, 200, "abc0123456789", 13, true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, true, 200, "all of it", 9, false},
      {"head ignores the length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, false, 200, "", 99, true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, false, 204, "", 0, true},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false, 200, "x",
       1, true},
      {"close asked", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", false, false, 200, "", 0, false},
      {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false, 200, "x", 1, false},
      {"1.0 kept when asked", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false, false, 200,
       "x", 1, true},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", false, false, 304, "", 7, true},
      {"one length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", false, false, 200,
       "ab", 2, true},
      {"both framings", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       false, false, 200, "z", 1, false},
  };
  for (const Case& c : cases) {
    // Both steps must give identical results, so the reader has to carry a half-read line, chunk
    // size or body across calls.
    for (size_t step : {0, 1}) {
      Read read = Feed(c.wire, step, c.head, c.closed);
      SCOPED_TRACE(std::string(c.name) + (step ? " byte by byte" : " whole"));
      EXPECT_TRUE(read.complete);
      EXPECT_EQ(read.taken, c.wire.size());
      EXPECT_EQ(read.response.status, c.status);
      EXPECT_EQ(read.response.content, c.content);
      // contentLength follows the framing, not the body kept: the head and 304 cases keep the
      // declared 99 and 7 with empty content, and the chunked case sums 3 + 0xA = 13.
      EXPECT_EQ(read.response.contentLength, c.contentLength);
      // HTTP/1.0 closes unless keep-alive is asked, Connection: Close closes in any case of
      // letters, and a reply carrying both framings is not kept either.
      EXPECT_EQ(read.keeps, c.keeps);
    }
  }
  Read typed = Feed(cases[0].wire, 0);
  EXPECT_EQ(typed.response.contentType, "a/b; q=1");
  // headers keeps every received line with CR dropped and LF appended, trailing space included,
  // while contentType above comes out trimmed.
  EXPECT_EQ(typed.response.headers, "HTTP/1.1 200 OK\nContent-Type: a/b; q=1 \nContent-Length: 5\n");
  // The lower-case name still finds Content-Length, so lookup ignores the case of letters.
  EXPECT_EQ(typed.response.HeaderValue("content-length"), "5");
  // The first Content-Type counts; every line is kept as it came.
  Read twice = Feed("HTTP/1.1 200 OK\r\ncontent-type: x/y\r\nContent-Type: a/b\r\nContent-Length: 0\r\n\r\n", 0);
  EXPECT_EQ(twice.response.contentType, "x/y");
  EXPECT_EQ(twice.response.headers, "HTTP/1.1 200 OK\ncontent-type: x/y\nContent-Type: a/b\nContent-Length: 0\n");
}

// A second reply starting right after the first must be left untaken.
TEST(HttpReplyReader, LeavesTheBytesAfterTheReply) {
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
  for (size_t step : {0, 1}) {
    Read read = Feed(wire, step);
    EXPECT_TRUE(read.complete);
    // find gives the offset of "okHTTP"; adding the 2 body bytes puts taken just before the second
    // status line, whole or byte by byte.
    EXPECT_EQ(read.taken, wire.find("okHTTP") + 2);
    EXPECT_EQ(read.response.content, "ok");
  }
}

// Concatenates text times times; zero or fewer gives an empty string.
std::string RepeatedText(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST(HttpReplyReader, RefusesMalformedCutAndOversizedReplies) {
  // Small limits let each size refusal be reached with short wires: a declared length of 9 is
  // refused before any body byte, and chunks of 5 and then 4 exceed 8 at the second size line.
  HttpReplyLimits small{.headBytes = 64, .headerLines = 2, .bodyBytes = 8};
  using Stage = EHttpConnectionError::Stage;
  struct Case {
    std::string wire;
    bool closed;
    const char* message;
    Stage stage;
  } cases[] = {
      {"HTTP/2 200\r\n\r\n", false, "bad status line", Stage::Exchange},
      {"HTTP/1.1 20 OK\r\n\r\n", false, "bad status line", Stage::Exchange},
      {"HTTP/1.1 200OK\r\n\r\n", false, "bad status line", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, "more than 2 header lines", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(80, 'a') + "\r\n\r\n", false, "header is larger than 64",
       Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n", false, "bad header line", Stage::Exchange},
      {std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 25), false, "NUL or a lone CR", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n B\r\n\r\n", false, "folded header line", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nA: 1\rB: 2\r\n\r\n", false, "NUL or a lone CR", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n", false,
       "two different Content-Length", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\n", false, "empty Transfer-Encoding", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false, "unsupported transfer coding",
       Stage::Exchange},
      {"HTTP/1.1 101 Switching\r\n\r\n", false, "protocol switch", Stage::Exchange},
      {RepeatedText("HTTP/1.1 100 Continue\r\n\r\n", 9), false, "more than 8 interim replies", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, "bad Content-Length", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, "bad Content-Length", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, "unsupported transfer coding",
       Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", false, "chunk size out of range",
       Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '1'), false, "chunk line",
       Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", false, "larger than 8 bytes", Stage::ReplyTooLarge},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n", false, "larger than 8 bytes",
       Stage::ReplyTooLarge},
      {"HTTP/1.1 200 OK\r\n\r\n123456789", false, "larger than 8 bytes", Stage::ReplyTooLarge},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true, "closed before the reply was complete", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", true, "closed before", Stage::Exchange},
      {"HTTP/1.1 200 OK\r\nContent", true, "closed before", Stage::Exchange},
  };
  // Each case must throw; only a fragment of the message is matched, and the stage tells body size
  // overruns (ReplyTooLarge) from every other refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 60));
    try {
      Feed(c.wire, 0, false, c.closed, small);
      ADD_FAILURE() << "accepted";
    } catch (const EHttpConnectionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_EQ(error.GetStage(), c.stage);
    }
  }
}

// The expected quote is the ASCII prefix followed at once by the closing quote mark, so the
// two-byte é has to be dropped whole, not leave its lead byte behind.
TEST(HttpReplyReader, QuotesOfARefusedLineNeverCutACharacter) {
  // Each excerpt ends where a two-byte character would have lost its second byte.
  const std::string head = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string wire;
    std::string quoted;
  } cases[] = {
      {head + std::string(79, 'a') + "\xC3\xA9: 1\r\n\r\n", "bad header line \"" + std::string(79, 'a') + "\""},
      {head + "Content-Length: " + std::string(39, '1') + "\xC3\xA9\r\n\r\n",
       "bad Content-Length \"" + std::string(39, '1') + "\""},
      {"HTTP/1.1 20x " + std::string(66, 'a') + "\xC3\xA9\r\n\r\n",
       "bad status line \"HTTP/1.1 20x " + std::string(66, 'a') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    try {
      Feed(c.wire, 0);
      ADD_FAILURE() << "accepted";
    } catch (const EHttpConnectionError& error) {
      // Matching up to the closing quote mark fails if any byte of é is left inside the quote.
      EXPECT_NE(std::string(error.what()).find(c.quoted), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace rz::http
