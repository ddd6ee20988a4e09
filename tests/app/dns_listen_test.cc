// dns-listen end to end through the wiring: dig against the server, fake IPs
// stable across a restart, reverse lookups, forwarding through the raw-send
// seam (a stand-in for the UDP NAT) to a dnsmasq upstream.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/dns_wiring.h"
#include "app/fakeip_wiring.h"
#include "app/state_store.h"
#include "dns/dns_test_peers.h"
#include "support/peer_process.h"

namespace quor::app {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Stand-in for the "dns-in" UDP NAT: one socket per forwarded query, the
// reply handed to onDnsInReply on the loop.
struct RawForwarder {
  EventLoop& loop;
  DnsSetup* dns = nullptr;
  std::vector<int> fds;
  ~RawForwarder() {
    for (int fd : fds) {
      loop.unwatch(fd);
      close(fd);
    }
  }
  bool send(const Endpoint& client, const Endpoint& up, ByteSpan q) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(up.port);
    inet_pton(AF_INET, up.ip.c_str(), &a.sin_addr);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
    loop.watch(fd, Event::Readable, [this, client, up](Socket s, uint32_t) {
      uint8_t buf[4096];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n > 0) onDnsInReply(*dns, client, up, ByteSpan(buf, size_t(n)));
    });
    return true;
  }
};

class DnsListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::commandExists("dig") || !test::commandExists("dnsmasq")) GTEST_SKIP() << "dig/dnsmasq missing";
    dir = std::filesystem::temp_directory_path() / ("quor-dnslisten-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

// One run of the kernel's DNS side: build, restore, listen, answer dig.
struct Kernel {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::unique_ptr<FakeIpPool> pool;
  std::unique_ptr<DnsSetup> dns;
  FileStateStore store;
  RawForwarder fwd{*loop};
  std::thread thread;

  Kernel(const Config& cfg, const std::string& stateDir) : store(stateDir) {
    pool = createFakeIpPool(cfg);
    restoreFakeIpTable(*pool, store, "test");
    dns = buildDns(*loop, cfg);
    fwd.dns = dns.get();
    attachDnsTcpDialers(*dns, *loop);
    Error e = startDnsListener(*dns, *loop, cfg, pool.get(),
                               [this](const Endpoint& c, const Endpoint& u, ByteSpan q) { return fwd.send(c, u, q); });
    EXPECT_EQ(e, Error::Ok);
    thread = std::thread([this] { loop->run(); });
  }
  ~Kernel() { shutdown(); }
  void shutdown() {
    if (!thread.joinable()) return;
    loop->post([this] { loop->stop(); });
    thread.join();
    stopDnsResolvers(*dns);
    FakeIpSaveContext save{pool.get(), &store, "test"};
    saveFakeIpTable(save);
  }
};

TEST_F(DnsListenTest, DigGetsStableFakeIpAndReverseName) {
  test::Dnsmasq upstream({"--mx-host=mail.example.test,mx.example.test,10"});
  ASSERT_TRUE(upstream.ready());
  // Outside the ephemeral range: the second start binds it again, and a
  // client socket elsewhere could take an ephemeral port in between.
  uint16_t port = test::freeLoopbackUdpPort();
  Config cfg;
  cfg.general.dnsListen = "127.0.0.1:" + std::to_string(port);
  cfg.general.dnsServer = {"127.0.0.1:" + std::to_string(upstream.port())};
  cfg.tun.fakeIp = true;
  cfg.tun.fakeIpRange = "198.18.0.0/15";
  std::string dig = "dig +short +time=10 +tries=1 @127.0.0.1 -p " + std::to_string(port) + " ";

  std::string ip;
  {
    Kernel k(cfg, dir.string());
    ip = run(dig + "www.example.test");
    ASSERT_FALSE(ip.empty());
    EXPECT_TRUE(k.pool->contains(ip)) << ip;
    EXPECT_EQ(run(dig + "-x " + ip), "www.example.test.");
    EXPECT_EQ(run(dig + "+tcp www.example.test"), ip);  // TCP: local answers only
    // Not answered locally: forwarded through the seam to dnsmasq.
    EXPECT_EQ(run(dig + "MX mail.example.test"), "10 mx.example.test.");
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "fakeip.json"));
  {
    Kernel k(cfg, dir.string());
    EXPECT_EQ(run(dig + "www.example.test"), ip);  // same address after the restart
    EXPECT_EQ(run(dig + "-x " + ip), "www.example.test.");
    // An address of the range that the restored table does not hold is stale.
    FakeIpContext ctx{k.pool.get(), {}};
    std::string stale = ip == "198.19.1.1" ? "198.19.1.2" : "198.19.1.1";
    k.shutdown();
    EXPECT_FALSE(resolveFakeTarget(ctx, Endpoint::fromIp(stale, 443, false)));
    auto mapped = resolveFakeTarget(ctx, Endpoint::fromIp(ip, 443, false));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->host, "www.example.test");
    EXPECT_EQ(mapped->port, 443);
    auto outside = resolveFakeTarget(ctx, Endpoint::fromIp("10.0.0.1", 80, false));
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->ip, "10.0.0.1");
  }
}

// A store whose writes fail until told otherwise.
struct FlakyStore : StateStore {
  bool fail = true;
  std::string saved;
  std::optional<std::string> load(std::string_view) override { return std::nullopt; }
  bool save(std::string_view, std::string_view text) override {
    if (fail) return false;
    saved = std::string(text);
    return true;
  }
};

TEST(FakeIpWiring, FailedSaveIsRetried) {
  FakeIpPool pool("198.18.0.0/15", 65536);
  pool.allocate("a.test");
  FlakyStore store;
  FakeIpSaveContext ctx{&pool, &store, "id"};
  EXPECT_FALSE(saveFakeIpTable(ctx));
  store.fail = false;
  EXPECT_TRUE(saveFakeIpTable(ctx));  // the change was kept pending
  EXPECT_NE(store.saved.find("a.test"), std::string::npos);
  EXPECT_NE(store.saved.find("\"version\": 1"), std::string::npos);
  store.saved.clear();
  EXPECT_TRUE(saveFakeIpTable(ctx));  // nothing changed: nothing written
  EXPECT_TRUE(store.saved.empty());
}

// hijack-dns defaults to true; with diversion off it must not turn on fake
// answers at dns-listen behind [Tun] fake-ip = false.
TEST(FakeIpWiring, EnabledByTunFakeIpOrByHijackDnsOnlyWhileDiverting) {
  struct {
    bool tunFakeIp, divert, hijackDns, enabled;
  } cases[] = {
      {false, false, true, false},  // the defaults
      {true, false, true, true},
      {false, true, true, true},
      {false, true, false, false},
      {true, true, false, true},
  };
  for (auto& c : cases) {
    Config cfg;
    cfg.tun.fakeIp = c.tunFakeIp;
    cfg.divert.enable = c.divert;
    cfg.divert.hijackDns = c.hijackDns;
    EXPECT_EQ(fakeIpEnabled(cfg), c.enabled) << c.tunFakeIp << c.divert << c.hijackDns;
  }
}

TEST(FakeIpWiring, RangeMustNotOverlapTheTunAddress) {
  struct {
    const char* address;
    const char* range;
    bool separate;
  } cases[] = {
      {"172.19.0.1/24", "198.18.0.0/15", true},
      {"198.18.0.1/24", "198.18.0.0/15", false},  // address inside the range
      {"198.0.0.1/8", "198.18.0.0/15", false},    // range inside the address prefix
      {"198.20.0.1/24", "198.18.0.0/15", true},   // just past the range
      {"fd19::1/64", "198.18.0.0/15", true},      // other family
      {"not-an-address", "198.18.0.0/15", true},  // caught by the range check instead
  };
  for (auto& c : cases) EXPECT_EQ(fakeIpRangeSeparate(c.address, c.range), c.separate) << c.address;
}

TEST(DnsWiring, RepliesAreMatchedToUpstreamsByAddressValue) {
  auto loop = createEventLoop();
  Config cfg;
  cfg.general.dnsServer = {"0:0:0:0:0:0:0:1:5353"};  // replies arrive from "::1"
  cfg.general.dnsListen = "127.0.0.1:" + std::to_string(test::freeLoopbackUdpPort());
  auto dns = buildDns(*loop, cfg);
  ASSERT_EQ(startDnsListener(*dns, *loop, cfg, nullptr, [](const Endpoint&, const Endpoint&, ByteSpan) { return true; }),
            Error::Ok);
  const uint8_t reply[12] = {0, 1, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  const Endpoint client = Endpoint::fromIp("127.0.0.1", 9, false);
  struct Case {
    const char* ip;
    uint16_t port;
    bool accepted;
  } cases[] = {{"::1", 5353, true}, {"0:0::1", 5353, true}, {"::1", 53, false}, {"::2", 5353, false},
               {"127.0.0.1", 5353, false}};
  for (const auto& c : cases)
    EXPECT_EQ(onDnsInReply(*dns, client, Endpoint::fromIp(c.ip, c.port, true), ByteSpan(reply, sizeof reply)),
              c.accepted)
        << c.ip << " port " << c.port;
}

TEST(DnsWiring, HostsGroupsAndRawUpstreams) {
  auto loop = createEventLoop();
  Config cfg;
  cfg.general.dnsServer = {"10.0.0.53"};
  cfg.dnsServers = {{"corp", {"10.1.0.53"}}, {"corp", {"10.9.0.53"}}, {"dohonly", {"system"}}};
  cfg.hosts = {{"nas.lan", "192.168.1.2"}, {"*.wild.test", "10.5.5.5"}, {"a.test", "server:10.2.0.53 ,10.3.0.53"},
               {"b.test", "server:10.2.0.53, 10.3.0.53"}, {"bad.test", "not-an-ip"}};
  cfg.dnsRules = {{"DOMAIN-SUFFIX", "corp.test", "corp", false},
                  {"domain_suffix", "x.test", "corp", false},
                  {"DOMAIN", "d.test", "dohonly", false},
                  {"DOMAIN", "e.test", "nosuch", false}};
  auto dns = buildDns(*loop, cfg);
  ASSERT_EQ(dns->groups.size(), 3u);  // corp, dohonly, one shared [Host] list
  EXPECT_EQ(dns->groups[2].name, "10.2.0.53, 10.3.0.53");
  EXPECT_EQ(dns->rules.ruleCount(), 2u);

  auto raw = [&](const std::string& name) {
    return pickRawDnsUpstream(*dns, test::query(1, name, 15)).ip;
  };
  EXPECT_EQ(raw("www.corp.test"), "10.1.0.53");
  EXPECT_EQ(raw("a.test"), "10.2.0.53");
  EXPECT_EQ(raw("d.test"), "10.0.0.53");  // group without a plain upstream: default
  EXPECT_EQ(raw("other.test"), "10.0.0.53");
  EXPECT_EQ(dns->distinctPlain.size(), 3u);

  bool done = false;
  std::string got;
  dns->policy->resolve("nas.lan", 80, [&](auto r) { done = true, got = r.value().at(0).ip; });
  EXPECT_TRUE(done);
  EXPECT_EQ(got, "192.168.1.2");
  dns->policy->resolve("x.wild.test", 80, [&](auto r) { got = r.value().at(0).ip; });
  EXPECT_EQ(got, "10.5.5.5");
}

}  // namespace
}  // namespace quor::app
