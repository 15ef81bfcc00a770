// What a peer has taken of the bytes written to a TCP socket, against a real loopback connection
// whose reader holds back and then takes everything.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/net/send_queue.h"
#include "common/unique_fd.h"
#include "support/free_port.h"

namespace rz {
namespace {

// A connected pair on loopback; the accepting end reads only when told to, into a small window.
struct LoopbackPair {
  UniqueFd writer;
  UniqueFd reader;

  LoopbackPair() {
    UniqueFd listener = test::BindAnyPort(SOCK_STREAM);
    const int window = 16 * 1024;
    setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);  // inherited by the accepted end
    listen(listener.Get(), 1);
    writer = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(test::BoundPort(listener.Get()));
    if (connect(writer.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    reader = UniqueFd(accept(listener.Get(), nullptr, nullptr));
  }
  void Write(const std::string& data) { ASSERT_EQ(send(writer.Get(), data.data(), data.size(), 0), ssize_t(data.size())); }
  void ReadAll(size_t count) {
    std::string block(64 * 1024, '\0');
    while (count) {
      const ssize_t got = recv(reader.Get(), block.data(), std::min(block.size(), count), 0);
      ASSERT_GT(got, 0);
      count -= static_cast<size_t>(got);
    }
  }
};

// Waits, within a bound, until the peer has acknowledged all that `fd` was given.
void WaitUntilAcknowledged(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (UnacknowledgedBytes(fd) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(RequestIntake, BytesCountOnceThePeerHasTakenThemAndOnlyOnce) {
  LoopbackPair pair;
  const std::string request(512 * 1024, 'q');
  RequestIntake intake(pair.writer.Get());
  pair.Write(request);
  intake.Wrote(static_cast<int64_t>(request.size()));
  // The send buffer swallowed it all; the peer's small window took a little of it.
  const int64_t first = intake.Take();
  EXPECT_LT(first, 256 * 1024);
  EXPECT_FALSE(intake.Drained());
  pair.ReadAll(request.size());
  WaitUntilAcknowledged(pair.writer.Get());
  const int64_t rest = intake.Take();
  EXPECT_EQ(first + rest, static_cast<int64_t>(request.size()));
  EXPECT_TRUE(intake.Drained());
  EXPECT_EQ(intake.Take(), 0);
  EXPECT_FALSE(intake.Drained());

  // A writer that counts again from nought (a body sent again) credits nothing twice.
  intake.WrittenSoFar(1000);
  pair.Write(std::string(1000, 'r'));
  pair.ReadAll(1000);
  WaitUntilAcknowledged(pair.writer.Get());
  EXPECT_EQ(intake.Take(), 0);

  // The deadline is credited with what was taken, at its floor rate.
  ArrivalDeadline deadline(1000, 1000, ArrivalDeadline::Clock::now());
  const auto before = deadline.When();
  intake.WrittenSoFar(static_cast<int64_t>(request.size()) + 500);
  pair.Write(std::string(500, 's'));
  pair.ReadAll(500);
  WaitUntilAcknowledged(pair.writer.Get());
  EXPECT_TRUE(intake.Credit(deadline, ArrivalDeadline::Clock::now()));
  EXPECT_EQ(deadline.When() - before, std::chrono::milliseconds(500));
}

TEST(RequestIntake, WithoutASocketWhatWasWrittenCountsAsTaken) {
  RequestIntake intake;
  intake.Wrote(700);
  EXPECT_EQ(intake.Take(), 700);
  EXPECT_EQ(intake.Take(), 0);
}

}  // namespace
}  // namespace rz
