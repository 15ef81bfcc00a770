// The peer messages and bearers sealed with the shared secret, and the request heads the service reads.
#include <gtest/gtest.h>

#include "peercache/peer_cache_protocol.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;

// Seals one Answer with a key and checks that the same key gives back each field. A key made from
// another secret, one flipped bit, a datagram one byte short and an empty datagram must all give
// no message.
TEST(PeerKey, MessagesOnlyDecodeWithTheSameSecret) {
  PeerKey key("shared secret"), other("another secret");
  Message answer;
  answer.kind = MessageKind::Answer;
  answer.nonce = 42;
  answer.sender = 7;
  answer.hash = std::string(32, '\x5a');
  answer.size = 123456789;
  answer.ipv4 = 0x0100007f;
  answer.port = 8099;
  std::string datagram = key.Encode(answer);

  std::optional<Message> decoded = key.Decode(datagram);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, MessageKind::Answer);
  EXPECT_EQ(decoded->nonce, 42u);
  EXPECT_EQ(decoded->hash, answer.hash);
  EXPECT_EQ(decoded->size, 123456789u);
  EXPECT_EQ(decoded->ipv4, 0x0100007fu);
  EXPECT_EQ(decoded->port, 8099);

  EXPECT_FALSE(other.Decode(datagram));
  // Each case flips the low bit of a single byte in a fresh copy, at the first byte, two inner
  // positions and the last byte, so every rejection comes from that one change alone.
  for (size_t at : {size_t{0}, size_t{5}, size_t{20}, datagram.size() - 1}) {
    std::string tampered = datagram;
    tampered[at] ^= 1;
    EXPECT_FALSE(key.Decode(tampered)) << "byte " << at;
  }
  EXPECT_FALSE(key.Decode(datagram.substr(0, datagram.size() - 1)));
  EXPECT_FALSE(key.Decode(""));
}

// A bearer made at `now` opens this hash until `now + kBearerWindowSeconds`, and the hex case of
// the hash does not matter. Each refused case below changes exactly one thing from the accepted
// one.
TEST(PeerKey, BearersOpenOneHashForAWhile) {
  PeerKey key("shared secret"), other("another secret");
  const std::string hash(64, 'a'), otherHash(64, 'b');
  const int64_t now = 1'700'000'000;
  std::string bearer = key.BearerFor(hash, now);
  EXPECT_TRUE(key.CheckBearer(hash, bearer, now));
  // The window includes its edge: exactly kBearerWindowSeconds later still passes, while one
  // second more is the "expired" case below.
  EXPECT_TRUE(key.CheckBearer(std::string(64, 'A'), bearer, now + kBearerWindowSeconds));
  struct Case {
    const char* what;
    const PeerKey& key;
    std::string hash;
    std::string bearer;
    int64_t now;
  } refused[] = {
      {"other secret", other, hash, bearer, now},
      {"other hash", key, otherHash, bearer, now},
      {"expired", key, hash, bearer, now + kBearerWindowSeconds + 1},
      {"from the future", key, hash, bearer, now - kBearerWindowSeconds - 1},
      {"no stamp", key, hash, bearer.substr(bearer.find('.')), now},
      {"empty", key, hash, "", now},
      {"stamp changed", key, hash, std::to_string(now + 1) + bearer.substr(bearer.find('.')), now},
      {"stamp beyond 64 bits", key, hash, "9999999999999999999.\x01", now},
  };
  for (const Case& c : refused) EXPECT_FALSE(c.key.CheckBearer(c.hash, c.bearer, c.now)) << c.what;
}

// The header name and the scheme match in any case ("authorization", "BEARER"), and the extra
// space before the scheme is dropped. A request line with no target is refused, and an
// Authorization of another scheme leaves the bearer empty.
TEST(PeerRequest, HeadAndRange) {
  std::optional<PeerRequest> request =
      ParseRequestHead("GET /peer/abc HTTP/1.1\r\nHost: x\r\nauthorization:  BEARER 12.ab\r\nRange: bytes=7-\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->target, "/peer/abc");
  EXPECT_EQ(request->bearer, "12.ab");
  EXPECT_EQ(request->range, "bytes=7-");
  EXPECT_FALSE(ParseRequestHead("GET\r\n\r\n"));
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nAuthorization: Basic eA==\r\n\r\n")->bearer, "");

  // RangeStart accepts only an open "bytes=N-" range. An empty range means offset 0, while a
  // closed range, a suffix range, another unit, a missing start or a start beyond int64_t all give
  // -1.
  struct {
    const char* range;
    int64_t start;
  } ranges[] = {{"", 0}, {"bytes=0-", 0}, {"bytes=32768-", 32768}, {"bytes=1-2", -1}, {"bytes=-5", -1},
                {"items=1-", -1}, {"bytes=-", -1}, {"bytes=1234567890123456789-", -1}};
  for (const auto& c : ranges) EXPECT_EQ(RangeStart(c.range), c.start) << c.range;
}

}  // namespace
}  // namespace rz::peercache_tests
