// The management-server double of tests/peers, started once per suite, with its journal.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/values/json_doc.h"
#include "http/http_client.h"
#include "support/loopback_peers.h"
#include "server/pelk_server.h"

namespace rz::test {

// One request as the double saw it.
struct JournalEntry {
  std::string method, path, body, clientCn, origin;
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;
  int64_t peerPort = 0;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class ManagementServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // https://127.0.0.1:<port> of an origin ("https", "other"), or http:// for "http".
  static std::string ServerUrl(const std::string& origin = "https");
  // A server object for the double's HTTPS origin, trusting the test CA.
  server::PelkServerPtr NewServer(const std::string& origin = "https");
  // Control requests, sent to the plain HTTP listener.
  static std::string Control(const std::string& method, const std::string& path, const std::string& body = {});
  static void SetMode(const std::string& json) { Control("POST", "_test/set", json); }
  static std::vector<JournalEntry> Journal();

  static std::unique_ptr<LoopbackPeers> peers_;
};

}  // namespace rz::test
