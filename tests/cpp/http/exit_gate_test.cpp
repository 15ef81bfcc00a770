// Transfers at process exit: closing the exit gate stops another thread's transfer on a silent
// server and waits for it, while the exiting thread's own work goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/exit_gate.h"
#include "http/http_client.h"
#include "http/http_response.h"

namespace rz::http {
namespace {

// A loopback listener that takes connections and never answers; its port is its own from the bind.
struct SilentServer {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};

  SilentServer() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::_Exit(10);
  }
  ~SilentServer() { close(fd); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"; }
};

// The child's outcome as its exit code: 0 when every step held.
int CloseWhileAnotherThreadTransfers() {
  SilentServer server;
  std::string failure;
  bool stoppedThere = false;
  std::thread downloader([&] {
    ExitGatePass pass;
    HttpTransfer transfer;
    transfer.url = server.Url();
    transfer.timeoutMs = 60000;  // ends it long after the closing's bound, with another message
    HttpResponse response;
    try {
      PerformHttp(transfer, response);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    stoppedThere = StopsForExit();
  });
  int connection = accept(server.fd, nullptr, nullptr);  // the transfer is waiting on the server
  if (connection < 0) return 11;
  CloseExitGate(kExitWaitBound);
  downloader.join();
  close(connection);
  if (failure != "The process is exiting" || !stoppedThere) return 13;
  return StopsForExit() ? 14 : 0;
}

TEST(ExitGate, ClosingStopsAnotherThreadsTransferAndWaitsForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child of its own: the gate closes once for the whole process.
  EXPECT_EXIT(std::_Exit(CloseWhileAnotherThreadTransfers()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rz::http
