// Discovery against peers on loopback: the parallel ping against the fake controllers of
// tests/peers/fake_cldap.py, and SRV lookups against dnsmasq.
#include "ldap/discovery/cldap_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ldap/discovery/cldap_socket.h"
#include "ldap/discovery/dns_srv.h"
#include "ldap/ldap_error.h"
#include "ldap/spawned_peer.h"
#include "support/free_port.h"

namespace rz::ldap {
namespace {

using test::SpawnedPeer;

// Fake controllers, one per behaviour (see fake_cldap.py), each on its own 127.0.0.x address.
class FakeControllers {
 public:
  explicit FakeControllers(const std::vector<std::string>& behaviours) : peer_(Command(behaviours)) {
    for (size_t i = 0; i < behaviours.size(); ++i) addresses_.push_back(peer_.ReadLine());
  }
  const std::string& operator[](size_t i) const { return addresses_[i]; }

 private:
  static std::vector<std::string> Command(const std::vector<std::string>& behaviours) {
    std::vector<std::string> argv = {"/usr/bin/python3", RZ_SOURCE_DIR "/tests/peers/fake_cldap.py"};
    argv.insert(argv.end(), behaviours.begin(), behaviours.end());
    return argv;
  }
  SpawnedPeer peer_;
  std::vector<std::string> addresses_;
};

TEST(CldapSortHosts, AnswersFirstThenSilentThenUnreachable) {
  const FakeControllers fakes({"host:0.4", "silent", "host", "wrong_id"});
  const std::string a = fakes[0], b = fakes[1], c = fakes[2], wrong = fakes[3];
  ASSERT_FALSE(a.empty());
  const std::string unresolvable = "no-such-host.invalid:389";
  std::vector<std::string> hosts = {a, b, unresolvable, c, wrong};
  CldapSortHosts(hosts, 3000, hosts.size());
  // A wrong answer closes its host's ping: it goes with the hosts never pinged, in list order.
  EXPECT_EQ(hosts, (std::vector<std::string>{c, a, b, unresolvable, wrong}));

  // Out of time at once: nobody has answered, the order stays.
  std::vector<std::string> unchanged = {a, b, c};
  CldapSortHosts(unchanged, 0, 3);
  EXPECT_EQ(unchanged, (std::vector<std::string>{a, b, c}));
  std::vector<std::string> none;
  CldapSortHosts(none, 100, 0);
  EXPECT_TRUE(none.empty());
}

TEST(CldapGetDomainInfo, ReadsTheAnswerOfTheControllerAsked) {
  const FakeControllers fakes({"netlogon", "wrong_then_right", "runt", "silent"});
  CldapDomainInfo info;
  ASSERT_TRUE(CldapGetDomainInfo(info, 2000, "samdom.test", fakes[0], ""));
  EXPECT_EQ(info.hostName, "dc1.samdom.test");
  EXPECT_EQ(info.ip, "127.0.0.2");
  // Another id is passed over while time remains.
  ASSERT_TRUE(CldapGetDomainInfo(info, 2000, "samdom.test", fakes[1], ""));
  EXPECT_EQ(info.ip, "127.0.0.3");
  // The port argument wins over none in the server text.
  const HostPort split = SplitHostPort(fakes[0]);
  EXPECT_TRUE(CldapGetDomainInfo(info, 2000, "samdom.test", split.host, split.port));
  for (const std::string& server : {fakes[2], fakes[3]}) {
    EXPECT_FALSE(CldapGetDomainInfo(info, 300, "samdom.test", server, ""));
    EXPECT_TRUE(info.hostName.empty() && info.ip.empty());
  }
  EXPECT_FALSE(CldapGetDomainInfo(info, 0, "samdom.test", fakes[3], ""));
  EXPECT_FALSE(CldapGetDomainInfo(info, 100, "samdom.test", "no-such-host.invalid", ""));
  EXPECT_THROW(CldapGetDomainInfo(info, 100, "sam*dom", fakes[0], ""), ELdap);
}

// A dnsmasq on a free loopback port, answering only the SRV records it is given; started again
// on a fresh port when it ends before answering (another test took the port first).
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& records) {
    const std::string name = records.front().substr(0, records.front().find(','));
    // dnsmasq serves DNS over UDP and TCP, on one port.
    port_ = rz::test::StartOnFreePort(rz::test::Protocols::TcpAndUdp, [&](uint16_t port) {
      peer_.emplace(Command(port, records));
      // It prints nothing when ready: ask until it answers.
      for (int i = 0; i < 100 && !peer_->Ended(); ++i) {
        if (!DnsSrvHosts(name, Server(port), 200).empty()) return !peer_->Ended();
        usleep(50000);
      }
      return false;
    });
  }
  std::string Server() const { return Server(port_); }

 private:
  static std::string Server(int port) { return "127.0.0.1:" + std::to_string(port); }
  static std::vector<std::string> Command(int port, const std::vector<std::string>& records) {
    std::vector<std::string> argv = {"dnsmasq",        "--keep-in-foreground",  "--conf-file=/dev/null",
                                     "--no-resolv",    "--no-hosts",            "--pid-file=",
                                     "--user=root",    "--bind-interfaces",     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port)};
    for (const std::string& record : records) argv.push_back("--srv-host=" + record);
    return argv;
  }
  std::optional<SpawnedPeer> peer_;
  int port_ = 0;
};

TEST(DnsSrv, ListsControllersAndSiteControllers) {
  const Dnsmasq dns({"_ldap._tcp.samdom.test,dc1.samdom.test,389,0,100",
                     "_ldap._tcp.samdom.test,dc2.samdom.test,3268,0,100",
                     "_ldap._tcp.samdom.test,dc1.samdom.test,389,0,50",  // the same host:port again
                     "_ldap._tcp.Site-B._sites.samdom.test,dc3.samdom.test,389,0,100"});
  std::vector<std::string> found = DnsLdapControllers("samdom.test", dns.Server());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"dc1.samdom.test:389", "dc2.samdom.test:3268"}));
  EXPECT_EQ(DnsSiteLdapControllers("Site-B", "samdom.test", dns.Server()),
            std::vector<std::string>{"dc3.samdom.test:389"});
  EXPECT_TRUE(DnsSiteLdapControllers("Site-C", "samdom.test", dns.Server()).empty());
  EXPECT_TRUE(DnsLdapControllers("other.test", dns.Server()).empty());
  EXPECT_TRUE(DnsLdapControllers("samdom.test", "not an address").empty());

  // The machine's own domain: the process-wide default one comes first.
  SetDefaultDnsDomain("samdom.test");
  std::string domain;
  EXPECT_EQ(DnsMyLdapControllers(dns.Server(), domain).size(), 2U);
  EXPECT_EQ(domain, "samdom.test");
  SetDefaultDnsDomain("");
}

TEST(DnsSrv, SilentNameServerEndsInTime) {
  // A bound socket that never answers: the query must end with its own time-out.
  const UniqueFd silent = rz::test::BindAnyPort(SOCK_DGRAM);
  const std::string server = "127.0.0.1:" + std::to_string(rz::test::BoundPort(silent.Get()));
  EXPECT_TRUE(DnsSrvHosts("_ldap._tcp.samdom.test", server, 50).empty());
}

}  // namespace
}  // namespace rz::ldap
