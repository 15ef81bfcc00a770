// Encoding and authentication of the peer cache's messages and bearers.
#include "common/text/ascii.h"
#include "peercache/peer_cache_protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "common/byte_order.h"
#include "common/text/encoding.h"
#include "common/text/text_numbers.h"
#include "crypto/ossl.h"

namespace rz::peercache {
namespace {

// Wire layout of a message: these four bytes, a version byte, a kind byte, an 8-byte nonce, an
// 8-byte sender, a one-byte hash length and the hash; answers then add an 8-byte size, 4 address
// bytes, a 2-byte port and an optional 32-byte pin; a 32-byte HMAC over all the earlier bytes ends
// it.
constexpr char kMagic[4] = {'R', 'Z', 'P', 'C'};
constexpr uint8_t kVersion = 1;
constexpr size_t kMacSize = 32;
constexpr size_t kPinSize = 32;

// Writes the low `bytes` bytes of value, most significant first: value 0x0102 with bytes 2 gives
// 0x01 then 0x02; any higher bytes are dropped.
void PutInt(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Take(size_t count, std::string_view& out) {
    // position_ never passes data_.size(), so this difference is the bytes left; comparing it with
    // count cannot overflow the way position_ + count could.
    if (data_.size() - position_ < count) return false;
    out = data_.substr(position_, count);
    position_ += count;
    return true;
  }
  // Reads `bytes` bytes through BigEndianValue, the reverse of PutInt; fails without moving when
  // too few bytes remain.
  bool Int(int bytes, uint64_t& value) {
    std::string_view raw;
    if (!Take(static_cast<size_t>(bytes), raw)) return false;
    value = BigEndianValue(raw);
    return true;
  }
  bool AtEnd() const { return position_ == data_.size(); }

 private:
  std::string_view data_;
  size_t position_ = 0;
};

}  // namespace

PeerKey::PeerKey(std::string_view secret) : secret_(secret) {}

// HMAC-SHA256 of data under the secret; the written length is not checked, the digest being 32
// bytes.
std::array<unsigned char, 32> PeerKey::Mac(std::string_view data) const {
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  crypto::ossl::Held(HMAC, EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length);
  return mac;
}

std::string PeerKey::Encode(const Message& message) const {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(message.kind));
  PutInt(out, message.nonce, 8);
  PutInt(out, message.sender, 8);
  out.push_back(static_cast<char>(message.hash.size()));
  out += message.hash;
  if (message.kind == MessageKind::Answer) {
    PutInt(out, message.size, 8);
    out.append(reinterpret_cast<const char*>(&message.ipv4), 4);  // already in network order
    PutInt(out, message.port, 2);
    // A pin of any other length is left out, so the answer reads as one served in clear.
    if (message.pin.size() == kPinSize) out += message.pin;
  }
  // The MAC covers every byte before it, header and answer fields included, and is appended last.
  std::array<unsigned char, 32> mac = Mac(out);
  out.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return out;
}

std::optional<Message> PeerKey::Decode(std::string_view datagram) const {
  // Shorter than MAC, magic, version and kind cannot be a message; the Reader catches any other
  // truncation.
  if (datagram.size() < kMacSize + sizeof kMagic + 2) return std::nullopt;
  std::string_view body = datagram.substr(0, datagram.size() - kMacSize);
  // The MAC is checked before any field is parsed, with a constant-time comparison, so no
  // unauthenticated byte reaches the parser.
  std::array<unsigned char, 32> expected = Mac(body);
  if (CRYPTO_memcmp(expected.data(), datagram.data() + body.size(), kMacSize) != 0) return std::nullopt;
  Reader reader(body);
  std::string_view magic, hash;
  uint64_t version = 0, kind = 0, hashSize = 0, value = 0;
  Message message;
  // The hash length must be 16, 20 or 32 bytes (MD5, SHA-1 or SHA-256), as IsHashHex expects in
  // hexadecimal.
  if (!reader.Take(4, magic) || magic != std::string_view(kMagic, 4) || !reader.Int(1, version) ||
      version != kVersion || !reader.Int(1, kind) || !reader.Int(8, message.nonce) || !reader.Int(8, message.sender) ||
      !reader.Int(1, hashSize) || (hashSize != 16 && hashSize != 20 && hashSize != 32) || !reader.Take(hashSize, hash))
    return std::nullopt;
  message.hash = std::string(hash);
  if (kind == static_cast<uint64_t>(MessageKind::Query)) {
    message.kind = MessageKind::Query;
  } else if (kind == static_cast<uint64_t>(MessageKind::Answer)) {
    std::string_view address;
    message.kind = MessageKind::Answer;
    if (!reader.Int(8, message.size) || !reader.Take(4, address) || !reader.Int(2, value)) return std::nullopt;
    std::memcpy(&message.ipv4, address.data(), 4);
    message.port = static_cast<uint16_t>(value);
    std::string_view pin;
    // With 1 to 31 bytes left Take fails, the pin stays empty and the end check below refuses the
    // message; more than 32 left is refused the same way.
    if (!reader.AtEnd() && reader.Take(kPinSize, pin)) message.pin = std::string(pin);
  } else {
    return std::nullopt;
  }
  if (!reader.AtEnd()) return std::nullopt;
  return message;
}

// For unixTime 42: "42." then the 64 lowercase hex digits of the MAC over "GET <hash> 42"; the
// hash is lowered first so either case gives the same bearer.
std::string PeerKey::BearerFor(std::string_view hashHex, int64_t unixTime) const {
  std::string stamp = std::to_string(unixTime);
  std::array<unsigned char, 32> mac = Mac("GET " + LowerHex(hashHex) + " " + stamp);
  return stamp + "." + HexLower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

bool PeerKey::CheckBearer(std::string_view hashHex, std::string_view bearer, int64_t now) const {
  size_t dot = bearer.find('.');
  if (dot == std::string_view::npos) return false;
  // Any peer sends this text: a stamp too large for 64 bits is refused like any other bad one.
  std::optional<int64_t> stamp = ParseDigits(bearer.substr(0, dot));
  // The stamp must lie within kBearerWindowSeconds of now either way: with now 1000 it must be
  // within 700 to 1300.
  if (!stamp || *stamp < now - kBearerWindowSeconds || *stamp > now + kBearerWindowSeconds) return false;
  std::string expected = BearerFor(hashHex, *stamp);
  // Lengths are compared first because CRYPTO_memcmp reads bearer.size() bytes of both.
  return expected.size() == bearer.size() && CRYPTO_memcmp(expected.data(), bearer.data(), bearer.size()) == 0;
}

// The request line splits at its first and last space: "GET /f HTTP/1.1" gives method "GET" and
// target "/f"; a line with one space makes them equal and is refused.
std::optional<PeerRequest> ParseRequestHead(std::string_view head) {
  PeerRequest request;
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t first = line.find(' '), second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  if (lineEnd == std::string_view::npos) return request;
  for (size_t start = lineEnd + 2; start < head.size();) {
    size_t end = head.find("\r\n", start);
    // Headers end at the empty line, or at a last line that has no CR LF after it.
    if (end == std::string_view::npos || end == start) break;
    std::string_view header = head.substr(start, end - start);
    start = end + 2;
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = LowerAscii(header.substr(0, colon));
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The scheme is matched case-insensitively; a later header of the same name replaces an
    // earlier one.
    if (name == "authorization" && LowerAscii(value.substr(0, 7)) == "bearer ") request.bearer = value.substr(7);
    if (name == "range") request.range = value;
  }
  return request;
}

int64_t RangeStart(std::string_view range) {
  if (range.empty()) return 0;
  // "bytes=" plus 1 to 18 digits plus '-', so the number fits in 64 bits: "bytes=100-" gives 100,
  // while "bytes=5-10" and "bytes=-5" give -1.
  if (range.substr(0, 6) != "bytes=" || range.back() != '-' || range.size() < 8 || range.size() > 25) return -1;
  return ParseDigits(range.substr(6, range.size() - 7)).value_or(-1);
}

bool IsHashHex(std::string_view text) {
  // 32, 40 or 64 digits of either case, that is 16, 20 or 32 bytes.
  if (text.size() != 32 && text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (HexDigitValue(c) < 0) return false;
  return true;
}

std::string LowerHex(std::string_view text) {
  std::string lower(text);
  // Only A to F are lowered; every other character is left as it is.
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace rz::peercache
