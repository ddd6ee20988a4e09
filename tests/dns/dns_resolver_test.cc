#include "dns/dns_resolver.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "core/config_diagnostics.h"
#include "core/tcp_dialer.h"
#include "dns/dns_test_peers.h"

namespace quor {
namespace {

using test::Bytes;

struct Outcome {
  bool done = false;
  Error error = Error::Ok;
  std::vector<Endpoint> endpoints;
};

Resolver::Completion capture(Outcome& o) {
  return [&o](Result<std::vector<Endpoint>> r) {
    o.done = true;
    o.error = r.hasValue() ? Error::Ok : r.error();
    if (r.hasValue()) o.endpoints = r.value();
  };
}

std::vector<std::string> ips(const Outcome& o) {
  std::vector<std::string> v;
  for (auto& e : o.endpoints) v.push_back(e.ip);
  return v;
}

DnsUpstreams udpUpstream(uint16_t port) {
  DnsUpstreams u;
  u.udpServers.push_back(Endpoint::fromIp("127.0.0.1", port, false));
  return u;
}

class DnsResolverTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> loop = createEventLoop();
};

TEST_F(DnsResolverTest, AgainstDnsmasq) {
  if (!test::commandExists("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
  test::Dnsmasq dm({"--host-record=www.example.test,10.1.2.3,fd00::5", "--local=/example.test/"});
  ASSERT_TRUE(dm.ready()) << dm.lastError();
  auto opts = udpUpstream(dm.port());
  opts.ipv6 = true;
  DnsRecentLog ring(100);
  DnsResolver r(*loop, std::move(opts));
  r.setQueryLog(&ring);

  Outcome both, nx, again, dotted;
  r.resolve("WWW.Example.test", 443, capture(both));
  r.resolve("missing.example.test", 80, capture(nx));
  ASSERT_TRUE(test::runUntil(*loop, [&] { return both.done && nx.done; }));
  ASSERT_EQ(both.error, Error::Ok);
  auto got = ips(both);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.2.3", "fd00::5"}));
  EXPECT_EQ(both.endpoints[0].host, "www.example.test");
  EXPECT_EQ(both.endpoints[0].port, 443);
  EXPECT_EQ(nx.error, Error::Route);  // NXDOMAIN

  // Cached now: answered inside resolve, no new upstream query; a trailing
  // dot names the same entry.
  int before = dm.queriesFor("A", "www.example.test");
  r.resolve("www.example.test.", 8080, capture(dotted));
  EXPECT_TRUE(dotted.done);
  EXPECT_EQ(dotted.endpoints.size(), 2u);
  EXPECT_EQ(dotted.endpoints[0].port, 8080);
  EXPECT_EQ(dm.queriesFor("A", "www.example.test"), before);

  auto recs = ring.since(0, 10);
  ASSERT_EQ(recs.size(), 3u);
  bool sawNx = false, sawCache = false;
  for (auto& [seq, rec] : recs) {
    if (rec.domain == "missing.example.test") sawNx = rec.rcode == "NXDOMAIN";
    if (rec.cached) sawCache = rec.upstream == "cache" && rec.qtype == "A+AAAA";
  }
  EXPECT_TRUE(sawNx);
  EXPECT_TRUE(sawCache);
}

TEST_F(DnsResolverTest, ConcurrentCallersShareOneQueryKeepingTheirPorts) {
  if (!test::commandExists("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
  test::Dnsmasq dm({"--address=/shared.test/10.4.4.4"});
  ASSERT_TRUE(dm.ready()) << dm.lastError();
  DnsResolver r(*loop, udpUpstream(dm.port()));
  Outcome a, b, c;
  r.resolve("shared.test", 80, capture(a));
  r.resolve("shared.test", 443, capture(b));
  r.resolve("Shared.Test", 8443, capture(c));
  EXPECT_EQ(r.pendingCount(), 1u);
  ASSERT_TRUE(test::runUntil(*loop, [&] { return a.done && b.done && c.done; }));
  for (auto* o : {&a, &b, &c}) ASSERT_EQ(ips(*o), std::vector<std::string>{"10.4.4.4"});
  EXPECT_EQ(a.endpoints[0].port, 80);
  EXPECT_EQ(b.endpoints[0].port, 443);
  EXPECT_EQ(c.endpoints[0].port, 8443);
  EXPECT_EQ(dm.queriesFor("A", "shared.test"), 1);
}

TEST_F(DnsResolverTest, TruncatedUdpReplyRetriesOverTcp) {
  test::FakeUpstream up(*loop, [](const Bytes& q, bool tcp) -> std::optional<Bytes> {
    if (!tcp) return test::answerFor(q, {"10.0.0.1"}, {}, 0, true);  // TC=1, partial record
    return test::answerFor(q, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {});
  });
  DnsRecentLog ring(10);
  DnsResolver r(*loop, udpUpstream(up.port()));
  TcpDialer dialer(*loop, r);
  r.setTcpDialer(&dialer);
  r.setQueryLog(&ring);
  Outcome o;
  r.resolve("big.test", 53, capture(o));
  ASSERT_TRUE(test::runUntil(*loop, [&] { return o.done; }));
  ASSERT_EQ(o.error, Error::Ok);
  EXPECT_EQ(ips(o).size(), 3u);
  EXPECT_EQ(up.tcpQueries, 1);
  auto rec = ring.since(0, 1).at(0).second;
  std::vector<std::string> kinds;
  for (auto& n : rec.path) kinds.push_back(n.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"send", "tc", "tcp", "reply"}));
  EXPECT_EQ(rec.path.back().who, "127.0.0.1:" + std::to_string(up.port()) + " (tcp)");
}

// Replies are matched to the upstream by address value, so any spelling of
// it works, and a named interface binds the query sockets as an index does.
TEST_F(DnsResolverTest, UpstreamSpellingsAndInterfacesThatAnswer) {
  auto handler = [](const Bytes& q, bool) { return test::answerFor(q, {"10.0.0.5"}, {}); };
  test::FakeUpstream v4(*loop, handler);
  test::FakeUpstream v6(*loop, handler, true);
  ASSERT_NE(v6.port(), 0);
  const std::string lo = std::to_string(if_nametoindex("lo"));
  struct Case {
    const char* ip;
    std::string iface;
    bool fallback;
    bool answered;
  } cases[] = {
      {"::1", "", true, true},
      {"0:0:0:0:0:0:0:1", "", true, true},
      {"0000::0001", "", true, true},
      {"127.0.0.1", "lo", false, true},
      {"127.0.0.1", lo, false, true},
      {"::1", "lo", false, true},
      {"127.0.0.1", "no-such-if0", false, false},
      {"127.0.0.1", "no-such-if0", true, true},
  };
  for (const auto& c : cases) {
    bool six = std::string_view(c.ip).find(':') != std::string_view::npos;
    DnsUpstreams u;
    u.udpServers.push_back(Endpoint::fromIp(c.ip, six ? v6.port() : v4.port(), six));
    u.interfaceName = c.iface;
    u.interfaceFallback = c.fallback;
    u.timeoutMs = 300;
    u.rounds = 1;
    DnsResolver r(*loop, std::move(u));
    Outcome o;
    r.resolve("a.test", 80, capture(o));
    ASSERT_TRUE(test::runUntil(*loop, [&] { return o.done; })) << c.ip;
    EXPECT_EQ(o.error == Error::Ok, c.answered) << c.ip << " via '" << c.iface << "': " << errorName(o.error);
    if (c.answered) {
      EXPECT_EQ(ips(o), std::vector<std::string>{"10.0.0.5"}) << c.ip;
    }
  }
}

TEST_F(DnsResolverTest, HostsAnsweredWithoutQuery) {
  test::FakeUpstream up(*loop, [](const Bytes& q, bool) { return test::answerFor(q, {"10.0.0.9"}, {}); });
  DnsResolver r(*loop, udpUpstream(up.port()));
  r.addHost("NAS.lan", "192.168.1.2", false);
  r.addHost("v6.lan", "fd00::1", true);  // served although ipv6 is off
  Outcome a, b, lit;
  r.resolve("nas.LAN", 22, capture(a));
  r.resolve("v6.lan", 22, capture(b));
  r.resolve("1.2.3.4", 9, capture(lit));
  EXPECT_TRUE(a.done && b.done && lit.done);
  EXPECT_EQ(ips(a), std::vector<std::string>{"192.168.1.2"});
  EXPECT_EQ(ips(b), std::vector<std::string>{"fd00::1"});
  EXPECT_EQ(lit.endpoints.at(0).host, "");
  loop->addTimer(50, [&] { loop->stop(); });
  loop->run();
  EXPECT_EQ(up.udpQueries, 0);
}

TEST_F(DnsResolverTest, SystemUpstreamReadsEtcHosts) {
  DnsUpstreams opts;
  opts.useSystem = true;
  DnsRecentLog ring(10);
  DnsResolver r(*loop, std::move(opts));
  r.setQueryLog(&ring);
  Outcome o;
  r.resolve("localhost", 631, capture(o));
  ASSERT_TRUE(test::runUntil(*loop, [&] { return o.done; }));
  ASSERT_EQ(o.error, Error::Ok);
  EXPECT_EQ(ips(o).at(0), "127.0.0.1");
  EXPECT_EQ(o.endpoints[0].port, 631);
  EXPECT_EQ(ring.since(0, 1).at(0).second.upstream, "system");

  r.setNoSystemFallback(true);
  Outcome off;
  r.resolve("other.localhost.test", 1, capture(off));
  EXPECT_TRUE(off.done);
  EXPECT_EQ(off.error, Error::Io);
}

TEST_F(DnsResolverTest, SystemLookupsCappedAtFour) {
  DnsUpstreams opts;
  opts.useSystem = true;
  DnsResolver r(*loop, std::move(opts));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  r.setBlockingLookup([&](const std::string& host, uint16_t port) -> Result<std::vector<Endpoint>> {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
    return std::vector<Endpoint>{Endpoint{host, "10.0.0.1", port, false}};
  });
  Outcome o[5];
  for (int i = 0; i < 5; ++i) r.resolve("n" + std::to_string(i) + ".test", 1, capture(o[i]));
  EXPECT_TRUE(o[4].done);
  EXPECT_EQ(o[4].error, Error::Io);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::runUntil(*loop, [&] { return o[0].done && o[1].done && o[2].done && o[3].done; }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(o[i].error, Error::Ok);
}

TEST_F(DnsResolverTest, TimeoutAfterRoundsAndErrors) {
  test::FakeUpstream silent(*loop, [](const Bytes&, bool) { return std::nullopt; });
  auto opts = udpUpstream(silent.port());
  opts.timeoutMs = 100;
  opts.rounds = 2;
  DnsResolver r(*loop, std::move(opts));
  Outcome o, empty;
  r.resolve("", 1, capture(empty));
  EXPECT_EQ(empty.error, Error::Config);
  r.resolve("quiet.test", 1, capture(o));
  ASSERT_TRUE(test::runUntil(*loop, [&] { return o.done; }));
  EXPECT_EQ(o.error, Error::Timeout);
  EXPECT_EQ(silent.udpQueries, 2);  // one per round
  r.stop();
  Outcome closed;
  r.resolve("x.test", 1, capture(closed));
  EXPECT_EQ(closed.error, Error::Closed);
}

TEST_F(DnsResolverTest, CnameOnlyIsIoAndStrangersIgnored) {
  test::FakeUpstream up(*loop, [](const Bytes& q, bool) -> std::optional<Bytes> {
    std::string name;
    uint16_t t, c;
    parseDnsQuestion(q, name, t, c);
    test::ReplyBuilder b(uint16_t((q[0] << 8) | q[1]), name == "other.test" ? "wrong.test" : name, t);
    b.cname("target.test", 60);
    return b.bytes();
  });
  auto opts = udpUpstream(up.port());
  opts.timeoutMs = 100;
  opts.rounds = 1;
  DnsResolver r(*loop, std::move(opts));
  Outcome cn, other;
  r.resolve("alias.test", 1, capture(cn));
  r.resolve("other.test", 1, capture(other));  // reply names another question
  ASSERT_TRUE(test::runUntil(*loop, [&] { return cn.done && other.done; }));
  EXPECT_EQ(cn.error, Error::Io);
  EXPECT_EQ(other.error, Error::Timeout);
}

TEST_F(DnsResolverTest, SendRateBucketQueuesThe41stName) {
  test::FakeUpstream up(*loop, [](const Bytes& q, bool) { return test::answerFor(q, {"10.0.0.7"}, {}); });
  // The bucket gains one name every 10 ms of its clock, which stands still
  // through the burst and then moves on by 10 ms.
  uint64_t now = 1000;
  DnsRecentLog ring(100);
  DnsResolver r(*loop, udpUpstream(up.port()));
  r.setBucketClockForTest([&] { return now; });
  r.setQueryLog(&ring);
  std::vector<Outcome> o(41);
  for (int i = 0; i < 41; ++i) r.resolve("n" + std::to_string(i) + ".test", 1, capture(o[i]));
  EXPECT_EQ(r.waitingCount(), 1u);
  auto done = [&](size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!o[i].done) return false;
    return true;
  };
  ASSERT_TRUE(test::runUntil(*loop, [&] { return done(40); }));
  test::runUntil(*loop, [] { return false; }, 30);  // drain rounds with no time gained
  EXPECT_FALSE(o[40].done);
  EXPECT_EQ(r.waitingCount(), 1u);
  now += 10;
  ASSERT_TRUE(test::runUntil(*loop, [&] { return done(41); }));
  for (auto& x : o) EXPECT_EQ(x.error, Error::Ok);
  bool queued = false;
  for (auto& [seq, rec] : ring.since(0, 100))
    if (rec.domain == "n40.test") queued = !rec.path.empty() && rec.path[0].kind == "queue" && rec.path[0].text == "0 waiting";
  EXPECT_TRUE(queued);
}

size_t linesWith(const ConfigDiagnostics& diag, std::string_view text) {
  size_t n = 0;
  for (const auto& e : diag.entries) n += e.message.find(text) != std::string::npos;
  return n;
}

// Names sprayed past the limit are refused each, and said once.
TEST_F(DnsResolverTest, InFlightLimit) {
  test::FakeUpstream silent(*loop, [](const Bytes&, bool) { return std::nullopt; });
  DnsResolver r(*loop, udpUpstream(silent.port()));
  ConfigDiagnostics diag;
  std::vector<Outcome> o(600);
  for (int i = 0; i < 600; ++i) r.resolve("p" + std::to_string(i) + ".test", 1, capture(o[i]));
  for (int i = 512; i < 600; ++i) EXPECT_EQ(o[i].error, Error::Mem) << i;
  EXPECT_FALSE(o[0].done);
  EXPECT_EQ(linesWith(diag, "in-flight queries at limit"), 1u);
}

// A UDP flow to a name looks it up once per datagram: a failure that comes
// again for each is said once in a while, while another name is still said.
TEST_F(DnsResolverTest, RepeatedFailuresAreSaidOnceInAWhile) {
  test::FakeUpstream nx(*loop, [](const Bytes& q, bool) { return test::answerFor(q, {}, {}, 3); });
  DnsUpstreams noInterface = udpUpstream(nx.port());
  noInterface.interfaceName = "no-such-if0";
  noInterface.interfaceFallback = false;
  std::vector<std::string> sameName(30, "gone.test"), manyNames;
  for (int i = 0; i < 30; ++i) manyNames.push_back("n" + std::to_string(i) + ".test");
  struct Case {
    const char* what;
    DnsUpstreams upstreams;
    std::vector<std::string> names;
    Error error;
    std::vector<std::pair<std::string, size_t>> lines;
  } cases[] = {
      {"NXDOMAIN", udpUpstream(nx.port()), sameName, Error::Route,
       {{"gone.test resolve failed: ", 1}, {"resolve failed: ", 2}}},
      {"no interface", noInterface, manyNames, Error::Io,
       {{"interface 'no-such-if0' unavailable", 1}, {"resolve failed: ", 31}}},
  };
  for (auto& c : cases) {
    c.names.push_back("other.test");
    DnsResolver r(*loop, std::move(c.upstreams));
    ConfigDiagnostics diag;
    for (const auto& name : c.names) {
      Outcome o;
      r.resolve(name, 1, capture(o));
      ASSERT_TRUE(test::runUntil(*loop, [&] { return o.done; })) << c.what;
      EXPECT_EQ(o.error, c.error) << c.what << " " << name;
    }
    for (const auto& [text, count] : c.lines) EXPECT_EQ(linesWith(diag, text), count) << c.what << ": " << text;
  }
  EXPECT_EQ(nx.udpQueries, 31);  // every lookup still asked
}

TEST_F(DnsResolverTest, NegativeUpstreamIsNotAskedAgain) {
  test::FakeUpstream nx(*loop, [](const Bytes& q, bool) { return test::answerFor(q, {}, {}, 3); });
  test::FakeUpstream silent(*loop, [](const Bytes&, bool) { return std::nullopt; });
  DnsUpstreams opts;
  opts.udpServers = {Endpoint::fromIp("127.0.0.1", nx.port(), false),
                     Endpoint::fromIp("127.0.0.1", silent.port(), false)};
  opts.timeoutMs = 100;
  opts.group = "g";
  DnsRecentLog ring(10);
  DnsResolver r(*loop, std::move(opts));
  r.setQueryLog(&ring);
  Outcome o;
  r.resolve("gone.test", 1, capture(o));
  ASSERT_TRUE(test::runUntil(*loop, [&] { return o.done; }));
  EXPECT_EQ(o.error, Error::Route);
  EXPECT_EQ(nx.udpQueries, 1);      // round 2 skips the upstream that said NXDOMAIN
  EXPECT_EQ(silent.udpQueries, 2);
  auto rec = ring.since(0, 1).at(0).second;
  EXPECT_EQ(rec.rcode, "NXDOMAIN");
  EXPECT_EQ(rec.upstream.rfind("g:", 0), 0u);
}

TEST_F(DnsResolverTest, AnsweredAWithSilentAaaaEndsAfterLastRound) {
  test::FakeUpstream up(*loop, [](const Bytes& q, bool) -> std::optional<Bytes> {
    if (q.size() > 2 && q[q.size() - 3] == 28) return std::nullopt;  // AAAA never answered
    return test::answerFor(q, {"10.0.0.5"}, {});
  });
  auto opts = udpUpstream(up.port());
  opts.ipv6 = true;
  opts.timeoutMs = 100;
  DnsResolver r(*loop, std::move(opts));
  Outcome o;
  r.resolve("half.test", 1, capture(o));
  ASSERT_TRUE(test::runUntil(*loop, [&] { return o.done; }));
  EXPECT_EQ(o.error, Error::Ok);
  EXPECT_EQ(ips(o), std::vector<std::string>{"10.0.0.5"});
}

TEST_F(DnsResolverTest, NetworkChangeResendsAtOnce) {
  test::FakeUpstream silent(*loop, [](const Bytes&, bool) { return std::nullopt; });
  auto opts = udpUpstream(silent.port());
  opts.timeoutMs = 300;
  DnsResolver r(*loop, std::move(opts));
  Outcome o;
  r.resolve("moved.test", 1, capture(o));
  ASSERT_TRUE(test::runUntil(*loop, [&] { return silent.udpQueries == 1; }));
  r.onNetworkChange();  // new sockets, round 2 sent now
  ASSERT_TRUE(test::runUntil(*loop, [&] { return silent.udpQueries == 2; }, 200));
  ASSERT_TRUE(test::runUntil(*loop, [&] { return o.done; }));
  EXPECT_EQ(o.error, Error::Timeout);
  EXPECT_EQ(silent.udpQueries, 2);
}

TEST(DnsCache, TtlClampEvictionAndReplace) {
  DnsCache c(2);
  std::vector<DnsAnswer> out;
  c.store("a", {{"1.1.1.1", false}}, 0, 1000);  // TTL 0 -> 60 s
  EXPECT_TRUE(c.lookup("a", 60999, out));
  EXPECT_FALSE(c.lookup("a", 61000, out));      // at the expiry millisecond
  EXPECT_EQ(c.size(), 0u);
  c.store("a", {{"1.1.1.1", false}}, 86400, 0);  // -> 3600 s
  EXPECT_TRUE(c.lookup("a", 3599999, out));
  EXPECT_FALSE(c.lookup("a", 3600000, out));
  c.store("a", {{"1.1.1.1", false}}, 300, 0);
  c.store("b", {{"2.2.2.2", false}}, 300, 0);
  EXPECT_TRUE(c.lookup("a", 1, out));           // a becomes most recent
  c.store("c", {{"3.3.3.3", false}}, 300, 0);   // evicts b
  EXPECT_FALSE(c.lookup("b", 1, out));
  c.store("a", {{"9.9.9.9", false}}, 300, 0);   // replaces, evicts nothing
  EXPECT_TRUE(c.lookup("c", 1, out));
  ASSERT_TRUE(c.lookup("a", 1, out));
  EXPECT_EQ(out, (std::vector<DnsAnswer>{{"9.9.9.9", false}}));
  EXPECT_EQ(c.clear(), 2u);
  EXPECT_EQ(c.clear(), 0u);
  DnsCache off(0);
  off.store("a", {{"1.1.1.1", false}}, 300, 0);
  EXPECT_FALSE(off.lookup("a", 1, out));
}

}  // namespace
}  // namespace quor
