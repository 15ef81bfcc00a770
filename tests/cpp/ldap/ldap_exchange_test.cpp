// The client against a scripted server: the SASL bind loop and its security layer, reconnection
// that a peer dropping every connection cannot make recurse, messages over the caps, answers that
// trickle or announce more than they send.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/sanitizer_build.h"
#include "ldap/fake_ldap_server.h"
#include "ldap/ldap_client.h"
#include "ldap/ldap_error.h"

#if defined(RZ_ADDRESS_SANITIZER)
// The sanitizer's allocator takes the place of the C library's; GCC ships no header for its count.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace rz::ldap {
namespace {

using test::FakeLdapServer;
using test::ParseRequest;
using test::ReadElement;
using test::ResultMessage;
using test::WriteAll;

// The bytes the process holds on its heap.
size_t HeapInUse() {
#if defined(RZ_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A layer that reverses each message: enough to tell wrapped from plain bytes on both sides.
class ReversingLayer : public LdapSecurityLayer {
 public:
  explicit ReversingLayer(size_t maxFrame) : maxFrame_(maxFrame) {}
  std::string Wrap(std::string_view message) override { return {message.rbegin(), message.rend()}; }
  std::string Unwrap(std::string_view frame) override { return {frame.rbegin(), frame.rend()}; }
  size_t MaxOutgoingFrame() const override { return maxFrame_; }

 private:
  size_t maxFrame_;
};

// Sends "hello", answers each challenge with "step:" and the challenge, wants "proof" at the end.
class TestMechanism : public LdapSaslMechanism {
 public:
  explicit TestMechanism(size_t maxFrame) : maxFrame_(maxFrame) {}
  std::string_view Name() const override { return "X-TEST"; }
  std::optional<std::string> InitialResponse() override { return "hello"; }
  std::string Step(std::string_view challenge) override { return "step:" + std::string(challenge); }
  void Finish(std::string_view proof) override {
    if (proof != "proof") throw EPelkException("the server's proof is wrong");
  }
  std::unique_ptr<LdapSecurityLayer> TakeSecurityLayer() override { return std::make_unique<ReversingLayer>(maxFrame_); }

 private:
  size_t maxFrame_;
};

std::string Framed(std::string_view message) {
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(message.size() >> shift));
  return frame + std::string(message.rbegin(), message.rend());
}

std::string ReadFramed(int fd) {
  unsigned char size[4];
  if (!test::ReadAll(fd, reinterpret_cast<char*>(size), 4)) return {};
  std::string frame(static_cast<size_t>(size[0]) << 24 | size[1] << 16 | size[2] << 8 | size[3], '\0');
  if (!test::ReadAll(fd, frame.data(), frame.size())) return {};
  return {frame.rbegin(), frame.rend()};
}

// Sends `bytes` one at a time, `gapMs` apart, for as long as the client reads.
void Trickle(int fd, std::string_view bytes, int gapMs) {
  for (const char byte : bytes) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) <= 0) return;
    usleep(gapMs * 1000);
  }
}

// The SASL exchange of TestMechanism, answered as a server would: a challenge, then success with
// the proof. `sent` gets the client's second request before the answer goes out.
void ServeSaslBind(int fd, std::string_view proof, std::string* sent = nullptr) {
  const auto first = ParseRequest(ReadElement(fd));
  WriteAll(fd, ResultMessage(first.id, op::kBindResponse, kLdapSaslBindInProgress, BerElement(0x87, "c1")));
  const auto second = ParseRequest(ReadElement(fd));
  if (sent) *sent = second.content;
  WriteAll(fd, ResultMessage(second.id, op::kBindResponse, kLdapSuccess, BerElement(0x87, proof)));
}

std::unique_ptr<LdapClient> ClientOf(const FakeLdapServer& server) {
  auto client = std::make_unique<LdapClient>();
  client->Settings().targetHost = "127.0.0.1";
  client->Settings().targetPort = server.Port();
  client->Settings().timeout = 2000;
  return client;
}

LdapSaslFactory Mechanism(size_t maxFrame = 1 << 16) {
  return [maxFrame] { return std::make_unique<TestMechanism>(maxFrame); };
}

const std::string kDelete = BerElement(op::kDelRequest, "cn=x");

TEST(LdapSaslBind, LoopThenSealedMessages) {
  std::string secondCredentials;
  FakeLdapServer server([&](int fd, int) {
    ServeSaslBind(fd, "proof", &secondCredentials);
    // From here on every message travels framed and wrapped, both ways.
    const auto request = ParseRequest(ReadFramed(fd));
    WriteAll(fd, Framed(ResultMessage(request.id, op::kDelResponse, 0)));
    ParseRequest(ReadFramed(fd));
    WriteAll(fd, "\x01\x00\x00\x01");  // announces 16 MiB + 1
  });
  auto client = ClientOf(server);
  ASSERT_TRUE(client->BindSasl(Mechanism(), lcbDigest)) << client->ResultString();
  EXPECT_TRUE(secondCredentials.ends_with("step:c1"));
  EXPECT_EQ(client->BoundAs(), lcbDigest);
  EXPECT_EQ(client->Transmission(), lctEncrypted);
  client->SendAndReceive(kDelete);
  EXPECT_EQ(client->ResultCode(), 0);
  EXPECT_EQ(client->ResponseCode(), op::kDelResponse);
  client->SendAndReceive(kDelete);
  EXPECT_EQ(client->ResultString(), "Malformated response: missing ASN.1 SEQ");
  EXPECT_FALSE(client->Connected());  // the rest of that frame can no longer be read
}

// The length of the BER element `bytes` starts with, header included, once its header is there.
size_t ElementSize(std::string_view bytes) {
  if (bytes.size() < 2) return SIZE_MAX;
  const auto first = static_cast<uint8_t>(bytes[1]);
  if (!(first & 0x80)) return 2 + first;
  const size_t count = first & 0x7F;
  if (bytes.size() < 2 + count) return SIZE_MAX;
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length = length << 8 | static_cast<uint8_t>(bytes[2 + i]);
  return 2 + count + length;
}

TEST(LdapSaslBind, WrongProofAndMessagesLargerThanTheLayerTakes) {
  std::vector<size_t> pieces;
  FakeLdapServer server([&](int fd, int connection) {
    ServeSaslBind(fd, connection == 0 ? "forged" : "proof");
    if (connection == 0) {
      ReadElement(fd);  // whatever comes next, until the client goes
      return;
    }
    // The request comes in several frames, each within the peer's maximum, joined here again.
    std::string joined;
    while (joined.size() < ElementSize(joined)) {
      const std::string piece = ReadFramed(fd);
      if (piece.empty()) return;
      pieces.push_back(piece.size());
      joined += piece;
    }
    const auto request = ParseRequest(joined);
    WriteAll(fd, Framed(ResultMessage(request.id, op::kDelResponse, 0)));
    ReadElement(fd);
  });
  auto forged = ClientOf(server);
  EXPECT_FALSE(forged->BindSasl(Mechanism(), lcbDigest));
  EXPECT_EQ(forged->ResultString(), "X-TEST: the server's proof is wrong");
  EXPECT_FALSE(forged->Bound());
  forged->Close();  // the server serves one connection at a time

  auto small = ClientOf(server);
  ASSERT_TRUE(small->BindSasl(Mechanism(64), lcbDigest));
  small->SendAndReceive(BerElement(op::kDelRequest, std::string(150, 'x')));
  EXPECT_EQ(small->ResultCode(), 0) << small->ResultString();
  EXPECT_EQ(pieces, (std::vector<size_t>{64, 64, 31}));
}

TEST(LdapClientExchange, PlainMessageOverTheCapIsRefusedUnread) {
  FakeLdapServer server([](int fd, int) {
    const auto bind = ParseRequest(ReadElement(fd));
    WriteAll(fd, ResultMessage(bind.id, op::kBindResponse, 0));
    ReadElement(fd);
    WriteAll(fd, std::string("\x30\x84\x04\x00\x00\x01", 6));  // 64 MiB + 1, never sent
    ReadElement(fd);
  });
  auto client = ClientOf(server);
  ASSERT_TRUE(client->Bind());
  client->SendAndReceive(kDelete);
  EXPECT_EQ(client->ResultString(), "Malformated response: missing ASN.1 SEQ");
  EXPECT_FALSE(client->Connected());
}

TEST(LdapClientExchange, TricklingServerIsCutOff) {
  // Each byte comes well within the read time-out, with room for a server thread that waits a
  // while for the processor on a loaded machine; the whole answer does not.
  const std::vector<std::string> answers{
      ResultMessage(1, op::kBindResponse, 0, BerElement(0x87, std::string(100, 'x'))),
      // A length that announces 16 MiB buys no time: only bytes that arrive do. Before, the
      // deadline grew by a millisecond per KiB announced, some 16 s.
      std::string("\x30\x84\x01\x00\x00\x00", 6) + std::string(400, '\x04'),
  };
  for (const std::string& answer : answers) {
    FakeLdapServer server([&answer](int fd, int) {
      ReadElement(fd);
      Trickle(fd, answer, 60);
    });
    auto client = ClientOf(server);
    client->Settings().timeout = 2000;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->Bind());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // A time-out, not a malformed answer.
    EXPECT_EQ(client->ResultString(), "Timeout: 127.0.0.1:" + client->Settings().targetPort + " is too slow to answer");
    EXPECT_FALSE(client->Connected());  // the rest of that answer must not pass for the next one
  }
}

// Reads one BER element at a steady 512 KiB/s, 64 KiB at a time, through a small receive window.
std::string ReadElementPaced(int fd) {
  const int window = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  std::string block(64 * 1024, '\0');
  std::string bytes;
  while (bytes.size() < ElementSize(bytes)) {
    usleep(125000);
    const ssize_t got = ::recv(fd, block.data(), block.size(), 0);
    if (got <= 0) return {};
    bytes.append(block.data(), static_cast<size_t>(got));
  }
  return bytes;
}

// A request the server takes at a steady pace, far above the floor rate, for longer than the
// time-out: one that fits the send buffer leaves while its answer is awaited, and one larger than
// it waits in the write for room that frees slower than the time-out. Either earns its time as the
// server takes it. The time-out leaves room for a server thread kept from the processor a while.
TEST(LdapClientExchange, ARequestTakenAtASteadyPaceIsNotCut) {
  for (const size_t size : {size_t{3} << 19, size_t{6} << 20}) {
    FakeLdapServer server([](int fd, int) {
      const auto bind = ParseRequest(ReadElement(fd));
      WriteAll(fd, ResultMessage(bind.id, op::kBindResponse, 0));
      const auto request = ParseRequest(ReadElementPaced(fd));
      WriteAll(fd, ResultMessage(request.id, op::kDelResponse, 0));
    });
    auto client = ClientOf(server);
    client->Settings().timeout = 2000;
    ASSERT_TRUE(client->Bind()) << client->ResultString();
    client->SendAndReceive(BerElement(op::kDelRequest, "cn=" + std::string(size, 'x')));
    EXPECT_EQ(client->ResponseCode(), op::kDelResponse) << size << ": " << client->ResultString();
    EXPECT_EQ(client->ResultCode(), 0) << size;
  }
}

TEST(LdapClientExchange, AReadNearTheMessageDeadlineWaitsOnlyTheTimeLeft) {
  FakeLdapServer server([](int fd, int) {
    ReadElement(fd);
    // Each byte just within the read time-out: the message's deadline (twice the time-out) falls
    // in the third read, which must end there and not a whole time-out later.
    Trickle(fd, std::string("\x30\x84\x00", 3), 1400);
  });
  auto client = ClientOf(server);
  client->Settings().timeout = 1500;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Bind());
  // Before: the third read waited its whole time-out, or until the server closed at 4.2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3700));
  EXPECT_FALSE(client->Connected());
}

TEST(LdapClientExchange, TheLongestTimeOutStillWaits) {
  FakeLdapServer server([](int fd, int) {
    const auto bind = ParseRequest(ReadElement(fd));
    WriteAll(fd, ResultMessage(bind.id, op::kBindResponse, 0));
  });
  auto client = ClientOf(server);
  client->Settings().timeout = INT32_MAX;  // doubled in 32 bits, the deadline fell in the past
  EXPECT_TRUE(client->Bind()) << client->ResultString();
}

TEST(LdapSaslBind, SealedAnswerTrickledIsCutOff) {
  FakeLdapServer server([](int fd, int) {
    ServeSaslBind(fd, "proof");
    const auto request = ParseRequest(ReadFramed(fd));
    // Each byte of the frame comes well within the read time-out (with room for a thread kept
    // from the processor a while), the whole frame does not.
    Trickle(fd, Framed(ResultMessage(request.id, op::kDelResponse, 0)), 400);
  });
  auto client = ClientOf(server);
  client->Settings().timeout = 2000;
  ASSERT_TRUE(client->BindSasl(Mechanism(), lcbDigest)) << client->ResultString();
  client->SendAndReceive(kDelete);
  EXPECT_EQ(client->ResultString(), "Timeout: 127.0.0.1:" + client->Settings().targetPort + " is too slow to answer");
  EXPECT_FALSE(client->Connected());
}

TEST(LdapSaslBind, ASealedFrameHoldsOnlyTheMemoryOfTheBytesThatCame) {
  std::atomic<int64_t> grown{-1};
  FakeLdapServer server([&grown](int fd, int) {
    ServeSaslBind(fd, "proof");
    ParseRequest(ReadFramed(fd));
    const size_t before = HeapInUse();
    WriteAll(fd, std::string("\x01\x00\x00\x00\x30", 5));  // a frame of 16 MiB announced, one byte sent
    usleep(300 * 1000);
    grown = static_cast<int64_t>(HeapInUse()) - static_cast<int64_t>(before);
  });
  auto client = ClientOf(server);
  client->Settings().timeout = 1000;
  ASSERT_TRUE(client->BindSasl(Mechanism(), lcbDigest)) << client->ResultString();
  client->SendAndReceive(kDelete);
  EXPECT_FALSE(client->Connected());
  // Before, the whole frame was allocated as soon as its length came.
  EXPECT_LT(grown.load(), 1 << 20);
}

TEST(LdapClientExchange, ReconnectionIsNeverReentered) {
  // The first connection answers the bind and closes; every later one closes at once.
  FakeLdapServer server([](int fd, int connection) {
    if (connection > 0) return;
    const auto bind = ParseRequest(ReadElement(fd));
    WriteAll(fd, ResultMessage(bind.id, op::kBindResponse, 0));
  });
  auto client = ClientOf(server);
  ASSERT_TRUE(client->Bind());
  while (client->Connected()) usleep(1000);
  try {
    client->SendAndReceive(kDelete);
    ADD_FAILURE() << "sent on a dropped connection";
  } catch (const ELdap& failure) {
    // The bind on the new connection fails on its write or on its read, as the close overtakes it.
    EXPECT_TRUE(std::string(failure.what()).starts_with("TLdapClient.SendPacket: AutoReconnect failed as "))
        << failure.what();
  }
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_FALSE(client->EnsureConnected("Search"));  // tries once more, again without recursion
}

}  // namespace
}  // namespace rz::ldap
