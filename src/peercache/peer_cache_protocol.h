// What peers of the peer cache say to each other: authenticated UDP queries and answers, and the
// bearer that lets a peer fetch one cached file over HTTP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_text.h"

namespace rz::peercache {

enum class MessageKind : uint8_t { Query = 1, Answer = 2 };

struct Message {
  MessageKind kind = MessageKind::Query;
  uint64_t nonce = 0;   // chosen by the querier, echoed by every answer
  uint64_t sender = 0;  // the sending node, so that a node ignores its own broadcasts
  std::string hash;     // the raw digest of the file (16, 20 or 32 bytes)
  // Answers only: the size of the held file and where its HTTP side listens.
  uint64_t size = 0;
  uint32_t ipv4 = 0;  // network byte order
  uint16_t port = 0;
  // The SHA-256 of the public key its TLS side presents (32 bytes), empty when it serves in
  // clear: the answer's MAC vouches for it, so the fetcher can pin a self-signed certificate.
  std::string pin;
};

// How long a peer that misbehaved (a failed authentication, a file that does not match its hash)
// is left aside, unless the options say never to ban an address.
constexpr int64_t kBanSeconds = 600;

// Seconds a bearer stays valid either side of its time stamp (clock differences on the LAN).
constexpr int64_t kBearerWindowSeconds = 300;

// The shared secret as an HMAC-SHA256 key. Every message and bearer carries a MAC; a message
// whose MAC does not check was not sent by a peer knowing the secret and is dropped.
class PeerKey {
 public:
  explicit PeerKey(std::string_view secret);

  std::string Encode(const Message& message) const;
  std::optional<Message> Decode(std::string_view datagram) const;

  // "<unix time>.<mac>" over the file's hash: what a peer sends to fetch that file.
  std::string BearerFor(std::string_view hashHex, int64_t unixTime) const;
  bool CheckBearer(std::string_view hashHex, std::string_view bearer, int64_t now) const;

 private:
  std::array<unsigned char, 32> Mac(std::string_view data) const;
  SecretText secret_;
};

// What the HTTP side reads of a request: its line, the bearer and the range.
struct PeerRequest {
  std::string method;
  std::string target;
  std::string bearer;  // of an "Authorization: Bearer" header
  std::string range;
};
// Parses a request head (the request line and the header lines, CR LF ended); nothing when the
// request line is malformed.
std::optional<PeerRequest> ParseRequestHead(std::string_view head);
// The first byte of a "bytes=N-" range: 0 for no range, -1 for a form that is not served.
int64_t RangeStart(std::string_view range);

// A digest in hexadecimal of MD5, SHA-1 or SHA-256 length; the cache names its files by it.
bool IsHashHex(std::string_view text);
std::string LowerHex(std::string_view text);

}  // namespace rz::peercache
