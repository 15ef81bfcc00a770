// A small key/value cache server over HTTP/1.1 keep-alive on loopback, speaking the agent cache
// service's protocol, for the cache-client benchmark. Prints its port, serves until stdin closes.
#include <httplib.h>
#include <malloc.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

int main() {
  // Request bodies of 64 KiB grow and free a worker's heap on every request; trimmed back each
  // time, the pages fault in again (costly in a virtual machine) and the server, not the client
  // being measured, sets the pace. Freed memory stays with the process instead.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  httplib::Server server;
  std::unordered_map<std::string, std::string> store;
  std::mutex lock;
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(10);
  server.set_tcp_nodelay(true);  // small replies go at once, not after the peer's delayed ACK
  server.Post("/", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> hold(lock);
    store[request.get_param_value("key")] = request.body;
    response.set_content("OK", "text/plain");
  });
  server.Get("/", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> hold(lock);
    auto found = store.find(request.get_param_value("key"));
    if (found == store.end()) {
      response.status = 404;
      return;
    }
    response.set_content(found->second, "application/octet-stream");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::cout << port << std::endl;
  std::thread serving([&] { server.listen_after_bind(); });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server.stop();
  serving.join();
  return 0;
}
