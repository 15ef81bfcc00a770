#include "management_server_fixture.h"

#include "common/text/ascii.h"

namespace rz::test {

std::unique_ptr<LoopbackPeers> ManagementServerTest::peers_;

std::string JournalEntry::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (SameTextAscii(key, name)) return value;
  return {};
}

bool JournalEntry::HasHeader(const std::string& name) const {
  for (const auto& header : headers)
    if (SameTextAscii(header.first, name)) return true;
  return false;
}

void ManagementServerTest::SetUpTestSuite() {
  if (!peers_) peers_ = std::make_unique<LoopbackPeers>("peers.management_server");
}

void ManagementServerTest::TearDownTestSuite() { peers_.reset(); }

void ManagementServerTest::SetUp() { Control("POST", "_test/reset"); }

std::string ManagementServerTest::ServerUrl(const std::string& origin) {
  std::string scheme = origin == "http" ? "http" : "https";
  return scheme + "://127.0.0.1:" + peers_->Field(origin + "_port");
}

server::PelkServerPtr ManagementServerTest::NewServer(const std::string& origin) {
  server::PelkServerPtr server = server::PelkServer::Create({}, "rz-test");
  server->SetPelkServerURL(ServerUrl(origin));
  server->SetServerCABundle(peers_->Field("bundle"));
  return server;
}

std::string ManagementServerTest::Control(const std::string& method, const std::string& path,
                                          const std::string& body) {
  http::HttpTransfer transfer;
  transfer.method = method;
  transfer.url = ServerUrl("http") + "/" + path;
  transfer.body = body;
  http::HttpResponse response;
  http::PerformHttp(transfer, response);
  if (response.status != 200) throw std::runtime_error("control request failed: " + path);
  return response.content;
}

std::vector<JournalEntry> ManagementServerTest::Journal() {
  JsonDoc doc = JsonDoc::Parse(Control("GET", "_test/journal"));
  std::vector<JournalEntry> entries;
  for (const Variant& item : doc.Values()) {
    const JsonDoc& entry = item.Doc();
    JournalEntry journal;
    journal.method = entry.Find("method")->ToText();
    journal.path = entry.Find("path")->ToText();
    journal.body = entry.Find("body")->ToText();
    journal.clientCn = entry.Find("client_cn")->ToText();
    journal.origin = entry.Find("origin")->ToText();
    journal.gzip = entry.Find("gzip")->AsBoolean();
    journal.peerPort = entry.Find("peer_port")->AsInt64();
    for (const Variant& header : entry.Find("headers")->Doc().Values())
      journal.headers.emplace_back(header.Doc().Value(0).ToText(), header.Doc().Value(1).ToText());
    entries.push_back(std::move(journal));
  }
  return entries;
}

}  // namespace rz::test
