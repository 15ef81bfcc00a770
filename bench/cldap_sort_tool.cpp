// Times the parallel controller ping over the hosts given, waiting for every answer and (as a
// connecting client does) for the first one only, beside pinging them one after another with the
// same time-out each: prints "parallel <ms> <order>", "first <ms>" and "sequential <ms>".
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ldap/discovery/cldap_discovery.h"

namespace {

double ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s timeout-ms host:port...\n", argv[0]);
    return 2;
  }
  const int timeoutMs = std::stoi(argv[1]);
  const std::vector<std::string> hosts(argv + 2, argv + argc);

  std::vector<std::string> sorted = hosts;
  auto start = std::chrono::steady_clock::now();
  rz::ldap::CldapSortHosts(sorted, timeoutMs, sorted.size());
  std::printf("parallel %.1f", ElapsedMs(start));
  for (const std::string& host : sorted) std::printf(" %s", host.c_str());
  std::printf("\n");

  sorted = hosts;
  start = std::chrono::steady_clock::now();
  rz::ldap::CldapSortHosts(sorted, timeoutMs, 0);
  std::printf("first %.1f\n", ElapsedMs(start));

  start = std::chrono::steady_clock::now();
  for (const std::string& host : hosts) {
    std::vector<std::string> one = {host};
    rz::ldap::CldapSortHosts(one, timeoutMs, 0);
  }
  std::printf("sequential %.1f\n", ElapsedMs(start));
  return 0;
}
