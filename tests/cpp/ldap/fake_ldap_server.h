// A scripted LDAP server on loopback, run by a thread of the test: each accepted connection is
// handed to the script with its number, one after the other.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "ldap/ber/ber_reader.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/protocol/ldap_message.h"
#include "support/free_port.h"

namespace rz::ldap::test {

// Reads exactly `count` bytes; false when the peer closed first.
inline bool ReadAll(int fd, char* dest, size_t count) {
  // recv may return fewer bytes than asked, so the loop keeps reading until all have arrived. A
  // return of 0 means the peer closed and a negative one means an error; both give false.
  while (count) {
    const ssize_t got = ::recv(fd, dest, count, 0);
    if (got <= 0) return false;
    dest += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process. Any failed send simply stops the loop, and nothing is reported.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

// One BER element from the stream (a plain LDAPMessage); empty when the peer closed.
inline std::string ReadElement(int fd) {
  // Reads the tag byte and the first length byte first. Only the length byte tells how much more
  // header follows.
  std::string bytes(2, '\0');
  if (!ReadAll(fd, bytes.data(), 2)) return {};
  size_t length = static_cast<uint8_t>(bytes[1]);
  // In the long form the low seven bits count the big-endian length bytes that follow. For
  // example, 0x82 0x01 0x2C gives a count of 2, a length of 0x012C = 300 and a 4-byte header. A
  // first byte below 0x80 is the length itself.
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    bytes.resize(2 + count);
    if (!ReadAll(fd, bytes.data() + 2, count)) return {};
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | static_cast<uint8_t>(bytes[2 + i]);
  }
  // The returned string keeps the header in front of the content, so it can go whole to
  // ParseRequest.
  const size_t header = bytes.size();
  bytes.resize(header + length);
  if (!ReadAll(fd, bytes.data() + header, length)) return {};
  return bytes;
}

struct Request {
  int32_t id = 0;
  uint8_t operation = 0;
  std::string content;  // of the operation
};

// On any parse failure the request keeps id 0 and operation 0. The operation's offsets are
// relative to the envelope's content, so contentStart is added to reach the operation in the whole
// message.
inline Request ParseRequest(std::string_view message) {
  Request request;
  const auto envelope = ParseBerHeader(message, 0);
  if (!envelope) return request;
  BerReader reader(message.substr(envelope->contentStart, envelope->length));
  request.id = static_cast<int32_t>(BerReader::Integer(reader.Read(ber::kInteger).value_or("")).value_or(0));
  if (const auto op = reader.ReadAny()) {
    request.operation = op->tag;
    request.content = std::string(message.substr(envelope->contentStart + op->contentStart, op->length));
  }
  return request;
}

// Builds a result code followed by two empty octet strings. `after` is appended inside the same
// operation element, after those three fields.
inline std::string ResultMessage(int32_t id, uint8_t operation, int code, std::string_view after = {}) {
  std::string result = BerInteger(ber::kEnumerated, code) + BerElement(ber::kOctetString, "") +
                       BerElement(ber::kOctetString, "");
  result.append(after);
  return LdapMessage(id, BerElement(operation, result));
}

// Connections are served one at a time on a single thread: the next accept waits until the script
// returns for the previous one.
class FakeLdapServer {
 public:
  using Script = std::function<void(int fd, int connection)>;

  explicit FakeLdapServer(Script script) : script_(std::move(script)) {
    listener_ = rz::test::BindAnyPort(SOCK_STREAM);
    port_ = rz::test::BoundPort(listener_.Get());
    thread_ = std::thread([this] {
      for (int number = 0;; ++number) {
        UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        // accept4 fails once the destructor shuts the listener down, and that failure ends the
        // loop.
        if (!connection) return;
        // The count is set before the script runs, so a connection still being served already
        // counts. It is atomic because the test thread reads it while this thread writes it.
        connections_ = number + 1;
        script_(connection.Get(), number);
      }
    });
  }
  // shutdown wakes the blocked accept4 so the thread can leave its loop. join still waits for any
  // script that is running.
  ~FakeLdapServer() {
    ::shutdown(listener_.Get(), SHUT_RDWR);
    thread_.join();
  }

  std::string Port() const { return std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  Script script_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace rz::ldap::test
