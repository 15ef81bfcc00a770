// Small GETs in a loop on one server object: prints "<calls> <seconds>" for bench_server.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/pelk_server.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SERVER_URL CA_FILE ACTION SECONDS\n", argv[0]);
    return 2;
  }
  rz::server::PelkServerPtr server = rz::server::PelkServer::Create({}, "rz-bench");
  server->SetPelkServerURL(argv[1]);
  server->SetServerCABundle(argv[2]);
  const std::string action = argv[3];
  const double seconds = std::atof(argv[4]);
  rz::http::HttpResponse response;
  server->HttpRequest(response, action, {});  // warm-up: connection and TLS
  // A failing warm-up prints the status and body and stops before timing, so the figures count
  // only answered calls.
  if (response.status != 200) {
    std::fprintf(stderr, "status %d: %s\n", response.status, response.content.c_str());
    return 1;
  }
  long calls = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  // At least one timed call runs even when SECONDS is zero, and the time is read after each call,
  // so the run can overshoot by one call.
  do {
    server->HttpRequest(response, action, {});
    // Any non-200 reply ends the run with code 1 and no output line.
    if (response.status != 200) return 1;
    ++calls;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("%ld %f\n", calls, elapsed);
  return 0;
}
