// The redirect listener against hostile clients: only loopback, oversized or silent requests do
// not end or stall the wait, and the first real request is the one answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/exceptions.h"
#include "server/redirect_listener.h"
#include "support/free_port.h"
#include "support/slowdown.h"

namespace rz::server {
namespace {

// A listener on 127.0.0.1 and a fresh port, started again on another when a test elsewhere
// takes the port first.
std::optional<RedirectListener> StartListener(int& port) {
  std::optional<RedirectListener> listener;
  port = test::StartOnFreePort(test::Protocols::Tcp, [&](uint16_t offered) {
    try {
      listener.emplace("127.0.0.1", offered);
      return true;
    } catch (const EPelkException&) {
      return false;
    }
  });
  return listener;
}

// Connects, sends `data`, and keeps the connection open for `hold`.
void Send(int port, const std::string& data, std::chrono::milliseconds hold = {}) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(hold);
  char buffer[512];
  recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  close(fd);
}

TEST(RedirectListener, ListensOnLoopbackOnly) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1") && IsLoopbackHost("127.8.9.10") && IsLoopbackHost("::1") &&
              IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0") || IsLoopbackHost("10.0.0.1") || IsLoopbackHost("example.test") ||
               IsLoopbackHost(""));
  EXPECT_THROW(RedirectListener("0.0.0.0", test::FreePort()), EPelkException);
}

TEST(RedirectListener, OversizedAndHalfRequestsDoNotEndTheWait) {
  int port = 0;
  std::optional<RedirectListener> listener = StartListener(port);
  std::thread clients([port] {
    Send(port, std::string(40000, 'x'));                      // no end of head: dropped
    Send(port, "DELETE /callback?code=no HTTP/1.1\r\n\r\n");  // 405, the wait goes on
    Send(port, "GET /callback?code=c%2B1&state=&x HTTP/1.1\r\nHost: h\r\n\r\n");
  });
  std::optional<QueryParameters> parameters = listener->WaitForRedirect(20, "<html></html>");
  clients.join();
  ASSERT_TRUE(parameters);
  EXPECT_EQ(parameters->at("code"), "c+1");
  EXPECT_EQ(parameters->at("state"), "");
  EXPECT_EQ(parameters->count("x"), 1u);
}

TEST(RedirectListener, GivesUpAtItsDeadline) {
  int port = 0;
  std::optional<RedirectListener> listener = StartListener(port);
  // A client that connects and says nothing cannot hold the listener past its time-out.
  std::thread silent([port] { Send(port, "", std::chrono::milliseconds(1500)); });
  EXPECT_FALSE(listener->WaitForRedirect(1, "page"));
  silent.join();
}

TEST(RedirectListener, AWaitLongerThanPollTakesIsNotCutShort) {
  int port = 0;
  std::optional<RedirectListener> listener = StartListener(port);
  // 4294968 s is 2^32 ms and 704 ms: cut to 32 bits, the wait would end before the redirect came.
  std::thread late([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    Send(port, "GET /callback?code=late HTTP/1.1\r\n\r\n");
  });
  std::optional<QueryParameters> parameters = listener->WaitForRedirect(4294968, "page");
  late.join();
  ASSERT_TRUE(parameters);
  EXPECT_EQ(parameters->at("code"), "late");
}

// A client that asks and then takes the answer a few bytes at a time, far below any real link's
// pace, holds the listener about its send time-out, not for as long as it keeps taking: the wait
// ends with the redirect, answered or not. The page is larger than the socket buffers hold.
TEST(RedirectListener, AClientThatTakesTheAnswerByTheByteCannotHoldTheListener) {
  int port = 0;
  std::optional<RedirectListener> listener = StartListener(port);
  std::atomic<bool> done{false};
  std::thread trickle([port, &done] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /callback?code=slow HTTP/1.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[200];
    // Bounded: the thread ends by itself long after a sound listener has let go.
    for (int i = 0; i < 1500 * test::Slowdown() && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    }
    close(fd);
  });
  std::future<std::optional<QueryParameters>> waited = std::async(std::launch::async, [&listener] {
    return listener->WaitForRedirect(600, std::string(8 << 20, 'p'));
  });
  const bool ended = waited.wait_for(test::Stretched(std::chrono::seconds(60))) == std::future_status::ready;
  done = true;
  trickle.join();
  ASSERT_TRUE(ended) << "the listener is still sending to a client that takes 2000 bytes a second";
  std::optional<QueryParameters> parameters = waited.get();
  ASSERT_TRUE(parameters);
  EXPECT_EQ(parameters->at("code"), "slow");
}

}  // namespace
}  // namespace rz::server
