// DNS over HTTPS in DnsResolver against the DoH test fixture (plain http)
// in front of dnsmasq, and what a resolver whose DoH cannot be used does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "core/tcp_dialer.h"
#include "dns/dns_resolver.h"
#include "dns/dns_test_peers.h"
#include "support/command_output.h"
#include "support/peer_process.h"

namespace quor {
namespace {

struct DohOutcome {
  bool done = false;
  Error error = Error::Ok;
  std::vector<std::string> ips;
};

Resolver::Completion captureDoh(DohOutcome& o) {
  return [&o](Result<std::vector<Endpoint>> r) {
    o.done = true;
    o.error = r.hasValue() ? Error::Ok : r.error();
    if (r.hasValue())
      for (auto& e : r.value()) o.ips.push_back(e.ip);
    std::sort(o.ips.begin(), o.ips.end());
  };
}

// The DoH fixture on a free port, forwarding to dnsmasq; its request log.
class DohFixture {
 public:
  explicit DohFixture(uint16_t dnsPort) {
    port_ = test::freeLoopbackPort();
    proc_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/doh/doh_server.py",
                                 "--port", std::to_string(port_), "--upstream", std::to_string(dnsPort), "--log",
                                 dir_.file("requests.log")},
        dir_.file("out.log"));
    if (!proc_->waitForPort(port_)) port_ = 0;
  }
  bool ok() const { return port_ != 0; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(dir_.file("requests.log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::PeerProcess> proc_;
  uint16_t port_ = 0;
};

class DohResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::commandExists("dnsmasq") || !test::commandExists("python3")) GTEST_SKIP() << "dnsmasq or python3 missing";
    dnsmasq = std::make_unique<test::Dnsmasq>(
        std::vector<std::string>{"--host-record=www.example.test,10.1.2.3,fd00::5", "--local=/example.test/"});
    ASSERT_TRUE(dnsmasq->ready());
    doh = std::make_unique<DohFixture>(dnsmasq->port());
    ASSERT_TRUE(doh->ok());
  }
  // A resolver over the given DoH URLs; its DoH connections go straight to loopback.
  std::unique_ptr<DnsResolver> resolverFor(std::vector<std::string> urls, bool ipv6 = false) {
    DnsUpstreams u;
    u.dohUrls = std::move(urls);
    u.dohDialer = &tcp;
    u.ipv6 = ipv6;
    u.dohTimeoutMs = 2000;
    auto r = std::make_unique<DnsResolver>(*loop, std::move(u));
    r->setQueryLog(&ring);
    r->setBlockingLookup([this](const std::string&, uint16_t) -> Result<std::vector<Endpoint>> {
      ++systemLookups;
      return std::vector<Endpoint>{Endpoint::fromIp("192.0.2.99", 0, false)};
    });
    return r;
  }
  DohOutcome resolve(DnsResolver& r, const std::string& name) {
    DohOutcome o;
    r.resolve(name, 443, captureDoh(o));
    EXPECT_TRUE(test::runUntil(*loop, [&] { return o.done; }, 8000)) << name;
    return o;
  }

  std::unique_ptr<EventLoop> loop = createEventLoop();
  DnsResolver bootstrap{*loop, DnsUpstreams{}};  // only ever given IP literals
  TcpDialer tcp{*loop, bootstrap};
  DnsRecentLog ring{100};
  std::atomic<int> systemLookups{0};
  std::unique_ptr<test::Dnsmasq> dnsmasq;
  std::unique_ptr<DohFixture> doh;
};

TEST_F(DohResolverTest, EveryQuestionGoesToEveryUrlAsADnsMessagePost) {
  auto r = resolverFor({doh->url("/dns-query?u=0"), doh->url("/dns-query?u=1")}, true);
  ASSERT_TRUE(r->usesDoh());
  DohOutcome o = resolve(*r, "www.example.test");
  EXPECT_EQ(o.error, Error::Ok);
  EXPECT_EQ(o.ips, (std::vector<std::string>{"10.1.2.3", "fd00::5"}));
  // Four requests, whichever connection got there first: each URL asked A and AAAA with id 0.
  test::runUntil(*loop, [&] { return doh->requests().size() >= 4; });
  auto got = doh->requests();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"POST /dns-query?u=0 application/dns-message 0 1",
                                           "POST /dns-query?u=0 application/dns-message 0 28",
                                           "POST /dns-query?u=1 application/dns-message 0 1",
                                           "POST /dns-query?u=1 application/dns-message 0 28"}));
  // dnsmasq logs the fixture's second query a moment after the fixture saw it.
  test::runUntil(*loop, [&] { return dnsmasq->queriesFor("A", "www.example.test") >= 2; });
  EXPECT_EQ(dnsmasq->queriesFor("A", "www.example.test"), 2);
  EXPECT_EQ(systemLookups, 0);

  // A network change re-sends nothing and warms one connection per URL.
  r->onNetworkChange();
  test::runUntil(*loop, [&] { return doh->requests().size() >= 6; });
  EXPECT_EQ(doh->requests().size(), 6u);
}

TEST_F(DohResolverTest, HowRepliesDecideTheQuery) {
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    const char* name;
    Error error;
    std::vector<std::string> ips;
    std::string upstream;  // the answering label in the query log
  };
  std::vector<Case> cases = {
      {"first answers, second 503", {"/dns-query", "/status/503"}, "www.example.test", Error::Ok, {"10.1.2.3"},
       "/dns-query"},
      {"first 503, second answers", {"/status/503", "/dns-query"}, "www.example.test", Error::Ok, {"10.1.2.3"},
       "/dns-query"},
      {"both NXDOMAIN", {"/dns-query", "/dns-query?again"}, "gone.example.test", Error::Route, {}, ""},
      {"both HTTP 500", {"/status/500", "/status/500?again"}, "www.example.test", Error::Io, {}, ""},
      {"not a DNS message", {"/status/204"}, "www.example.test", Error::Io, {}, ""},
  };
  for (auto& c : cases) {
    std::vector<std::string> urls;
    for (auto& p : c.paths) urls.push_back(doh->url(p));
    auto r = resolverFor(urls);
    DohOutcome o = resolve(*r, c.name);
    EXPECT_EQ(o.error, c.error) << c.what;
    EXPECT_EQ(o.ips, c.ips) << c.what;
    if (!c.upstream.empty()) {
      auto entries = ring.since(0, 1000);
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().second.upstream, doh->url(c.upstream)) << c.what;
    }
  }
  EXPECT_EQ(systemLookups, 0);
}

TEST_F(DohResolverTest, PlainUpstreamsAreNotAskedWhileDohIsUsable) {
  test::FakeUpstream plain(*loop, [](const test::Bytes& q, bool) {
    return std::optional<test::Bytes>(test::answerFor(q, {"192.0.2.1"}, {}));
  });
  DnsUpstreams u;
  u.dohUrls = {doh->url("/dns-query")};
  u.dohDialer = &tcp;
  u.udpServers = {Endpoint::fromIp("127.0.0.1", plain.port(), false)};
  DnsResolver r(*loop, std::move(u));
  DohOutcome o = resolve(r, "www.example.test");
  EXPECT_EQ(o.ips, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(plain.udpQueries + plain.tcpQueries, 0);
}

// The DoH URLs are configured but cannot be used (no transport dialer): the
// names must not go to the operating system unless the list names "system".
TEST_F(DohResolverTest, UnusableDohFallsBackToTheSystemOnlyWhenAllowed) {
  for (bool allowed : {false, true}) {
    DnsUpstreams u;
    u.dohUrls = {doh->url("/dns-query")};
    u.useSystem = allowed;
    DnsResolver r(*loop, std::move(u));
    int lookups = 0;
    r.setBlockingLookup([&](const std::string&, uint16_t) -> Result<std::vector<Endpoint>> {
      ++lookups;
      return std::vector<Endpoint>{Endpoint::fromIp("192.0.2.99", 0, false)};
    });
    EXPECT_FALSE(r.usesDoh());
    DohOutcome o;
    r.resolve("www.example.test", 80, captureDoh(o));
    test::runUntil(*loop, [&] { return o.done; });
    if (allowed) {
      EXPECT_EQ(o.error, Error::Ok);
      EXPECT_EQ(lookups, 1);
    } else {
      EXPECT_EQ(o.error, Error::Io);
      EXPECT_EQ(lookups, 0);
    }
  }
  // The same holds when the DoH server is down: its failure is the answer.
  auto r = resolverFor({"http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/dns-query"});
  DohOutcome down = resolve(*r, "www.example.test");
  EXPECT_EQ(down.error, Error::Io);
  EXPECT_EQ(systemLookups, 0);
}

}  // namespace
}  // namespace quor
