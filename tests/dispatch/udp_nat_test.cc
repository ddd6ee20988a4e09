#include "dispatch/udp_nat.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/config_diagnostics.h"
#include "core/udp_socket.h"
#include "dispatch/conn_table.h"
#include "dispatch/process_cache.h"
#include "outbound/udp_dialer.h"
#include "support/live_net.h"

namespace quor {
namespace {

using testing::runUntil;

// A loopback UDP peer that answers each datagram with a prefix and the payload.
struct EchoPeer {
  std::unique_ptr<UdpSocket> sock;
  uint16_t port = 0;
  std::string prefix;
  int received = 0;
  EchoPeer(EventLoop& loop, std::string p) : prefix(std::move(p)) {
    sock = UdpSocket::bind("127.0.0.1", 0, port);
    loop.watch(sock->socket(), Event::Readable, [this](Socket, uint32_t) {
      char buf[2048];
      Endpoint from;
      while (true) {
        IoResult r = sock->recvFrom(buf, sizeof(buf), from);
        if (r.error != Error::Ok) break;
        ++received;
        std::string out = prefix + std::string(buf, r.bytes);
        sock->sendTo(out.data(), out.size(), from);
      }
    });
  }
  Endpoint ep() const { return Endpoint::fromIp("127.0.0.1", port, false); }
};

struct NatFixture : ::testing::Test {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  UdpDialer dialer;
  ConnTable table{100};
  std::vector<std::pair<std::string, std::string>> replies;  // (from, payload)
  UdpNat::ReplyFn reply = [this](std::string_view, const Endpoint&, const Packet& p) {
    replies.emplace_back(p.from.toString(), std::string(p.payload.begin(), p.payload.end()));
  };
  std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

TEST_F(NatFixture, OneSessionPerClientAndPolicy) {
  EchoPeer a(*loop, "A:"), b(*loop, "B:");
  UdpNat nat(*loop, &dialer, reply, UdpNat::Limits{});
  nat.setConnTable(&table);
  nat.setRoute([&](const Endpoint& t, UdpNat::RouteInfo& info, const ProcessCtx&) -> PacketDialer* {
    info.policy = t.port == b.port ? "Other" : "DIRECT";
    info.rule = "FINAL";
    return &dialer;
  });
  Endpoint client = Endpoint::fromIp("127.0.0.1", 40000, false);
  Endpoint client2 = Endpoint::fromIp("127.0.0.1", 40001, false);
  ASSERT_TRUE(nat.send("socks-in", client, a.ep(), bytes("one"), nullptr));
  ASSERT_TRUE(nat.send("socks-in", client, a.ep(), bytes("two"), nullptr));
  EXPECT_EQ(nat.sessionCount(), 1u);
  ASSERT_TRUE(nat.send("socks-in", client, b.ep(), bytes("three"), nullptr));
  ASSERT_TRUE(nat.send("socks-in", client2, a.ep(), bytes("four"), nullptr));
  EXPECT_EQ(nat.sessionCount(), 3u);
  ASSERT_TRUE(runUntil(*loop, [&] { return replies.size() == 4; }));
  EXPECT_EQ(replies[0], std::make_pair(a.ep().toString(), std::string("A:one")));
  auto live = table.active();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].meta.network, "udp");
  EXPECT_EQ(live[0].upBytes, 6u);
  EXPECT_EQ(live[0].downBytes, 10u);
  EXPECT_EQ(live[0].meta.remote, a.ep().toString());
  EXPECT_EQ(table.closeAll(), 3u);
  EXPECT_EQ(nat.sessionCount(), 0u);
  EXPECT_EQ(table.recent(0, 10).back().entry.meta.log->notes().back().msg, "Disconnect: closed by controller");
}

TEST_F(NatFixture, DnsForwardingClosesWhenAllRepliesArrived) {
  EchoPeer dns(*loop, "");
  UdpNat nat(*loop, &dialer, reply, UdpNat::dnsLimits());
  nat.setConnTable(&table);
  Endpoint client = Endpoint::fromIp("127.0.0.1", 5353, false);
  ASSERT_TRUE(nat.send("dns-in", client, dns.ep(), bytes("q1"), nullptr));
  ASSERT_TRUE(nat.send("dns-in", client, dns.ep(), bytes("q2"), nullptr));
  ASSERT_TRUE(runUntil(*loop, [&] { return nat.sessionCount() == 0; }));
  EXPECT_EQ(replies.size(), 2u);
  EXPECT_EQ(table.recent(0, 1)[0].entry.meta.log->notes().back().msg, "Disconnect: all replies received");
}

TEST_F(NatFixture, AnIdleSessionEndsIdleMsAfterItsLastDatagram) {
  EchoPeer peer(*loop, "");
  UdpNat::Limits limits;
  limits.idleMs = 300;
  UdpNat nat(*loop, &dialer, reply, limits);
  nat.setConnTable(&table);
  Endpoint client = Endpoint::fromIp("127.0.0.1", 40002, false);
  uint64_t last = 0;
  int sent = 0;
  std::function<void()> next = [&] {
    ASSERT_TRUE(nat.send("socks-in", client, peer.ep(), bytes("x"), nullptr));
    last = monotonicMs();
    if (++sent < 6) loop->addTimer(100, next);
  };
  next();
  ASSERT_TRUE(runUntil(*loop, [&] { return sent == 6 && nat.sessionCount() == 0; }, 10000));
  EXPECT_GE(monotonicMs() - last, 300u) << "reclaimed while datagrams kept it busy";
  EXPECT_EQ(table.recent(0, 1)[0].entry.meta.log->notes().back().msg, "Disconnect: idle timeout");
}

TEST_F(NatFixture, DropsWithoutPathQuicAndDomainsWithoutResolver) {
  UdpNat nat(*loop, &dialer, reply, UdpNat::Limits{});
  nat.setRoute([&](const Endpoint&, UdpNat::RouteInfo&, const ProcessCtx&) -> PacketDialer* { return nullptr; });
  Endpoint client = Endpoint::fromIp("127.0.0.1", 1, false);
  EXPECT_FALSE(nat.send("x", client, Endpoint::fromIp("127.0.0.1", 9, false), bytes("a"), nullptr));
  EXPECT_FALSE(nat.send("x", client, Endpoint::fromHost("a.test", 9), bytes("a"), nullptr));
  UdpNat::Limits on;
  on.blockQuic = 1;
  UdpNat blocking(*loop, &dialer, reply, on);
  EXPECT_FALSE(blocking.send("x", client, Endpoint::fromIp("127.0.0.1", 443, false), bytes("q"), nullptr));
  EXPECT_TRUE(blocking.send("x", client, Endpoint::fromIp("127.0.0.1", 444, false), bytes("q"), nullptr));
}

// A flow whose dial fails is dialled again for each of its datagrams: the
// failure is said once, not once per datagram.
TEST_F(NatFixture, ADialThatKeepsFailingIsSaidOnce) {
  UdpDialer bound("no-such-if0", false);
  UdpNat nat(*loop, &bound, reply, UdpNat::Limits{});
  ConfigDiagnostics diag;
  Endpoint client = Endpoint::fromIp("127.0.0.1", 40020, false);
  for (int i = 0; i < 50; ++i)
    EXPECT_FALSE(nat.send("tun-in", client, Endpoint::fromIp("127.0.0.1", 9, false), bytes("x"), nullptr));
  EXPECT_EQ(nat.sessionCount(), 0u);
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message,
            "udp dial 127.0.0.1:9: specified interface 'no-such-if0' unavailable and fallback not allowed, failing");
}

// A full table closes its least recently used session for the new one
// instead of refusing new clients until old sessions idle out.
TEST_F(NatFixture, AFullTableClosesTheLeastRecentlyUsedSessionForANewOne) {
  EchoPeer peer(*loop, "E:");
  UdpNat::Limits limits;
  limits.maxSessions = 2;
  UdpNat nat(*loop, &dialer, reply, limits);
  nat.setConnTable(&table);
  Endpoint c1 = Endpoint::fromIp("127.0.0.1", 40010, false);
  Endpoint c2 = Endpoint::fromIp("127.0.0.1", 40011, false);
  Endpoint c3 = Endpoint::fromIp("127.0.0.1", 40012, false);
  ASSERT_TRUE(nat.send("tun-in", c1, peer.ep(), bytes("1"), nullptr));
  ASSERT_TRUE(nat.send("tun-in", c2, peer.ep(), bytes("2"), nullptr));
  ASSERT_TRUE(nat.send("tun-in", c1, peer.ep(), bytes("1b"), nullptr));  // c2 is now the idlest
  ASSERT_TRUE(nat.send("tun-in", c3, peer.ep(), bytes("3"), nullptr));
  EXPECT_EQ(nat.sessionCount(), 2u);
  std::vector<uint16_t> live;
  for (const auto& e : table.active()) live.push_back(e.meta.sourcePort);
  EXPECT_EQ(live, (std::vector<uint16_t>{40010, 40012}));
  auto ended = table.recent(0, 10);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].entry.meta.sourcePort, 40011);
  EXPECT_EQ(ended[0].entry.meta.log->notes().back().msg, "Disconnect: closed for a new session (session limit)");
  ASSERT_TRUE(runUntil(*loop, [&] {
    return std::count_if(replies.begin(), replies.end(), [](const auto& r) { return r.second == "E:3"; }) == 1;
  }));
}

// While a client's process is looked up its datagrams wait, up to a bound;
// one beyond it is reported as dropped, so a DNS forwarder answers SERVFAIL
// instead of logging a query nobody sends.
TEST_F(NatFixture, ADatagramThatCannotWaitForItsProcessIsReportedDropped) {
  EchoPeer peer(*loop, "");
  ProcessCache cache(loop.get());
  UdpNat nat(*loop, &dialer, reply, UdpNat::Limits{});
  nat.setRoute([&](const Endpoint&, UdpNat::RouteInfo& info, const ProcessCtx& ctx) -> PacketDialer* {
    if (ctx.processKnown) return &dialer;
    info.needProcess = true;
    info.processCache = &cache;
    return nullptr;
  });
  Endpoint client = Endpoint::fromIp("127.0.0.1", 40020, false);
  int kept = 0;
  while (kept < 1000 && nat.send("dns-in", client, peer.ep(), bytes("q"), nullptr)) ++kept;
  EXPECT_EQ(kept, 64);
  EXPECT_FALSE(nat.send("dns-in", client, peer.ep(), bytes("q"), nullptr));
  ASSERT_TRUE(runUntil(*loop, [&] { return peer.received == kept; }));
}

// Answers every name with 127.0.0.1 on the next loop turn.
struct LoopbackResolver final : Resolver {
  EventLoop& loop;
  explicit LoopbackResolver(EventLoop& l) : loop(l) {}
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    loop.post([h = std::string(host), port, done = std::move(done)] {
      Endpoint e = Endpoint::fromIp("127.0.0.1", port, false);
      e.host = h;
      done(std::vector<Endpoint>{e});
    });
  }
};

TEST_F(NatFixture, NameTargetsReportWhatTheyResolvedToBeforeSending) {
  EchoPeer peer(*loop, "R:");
  LoopbackResolver resolver(*loop);
  UdpNat nat(*loop, &dialer, reply, UdpNat::Limits{});
  nat.resolver = &resolver;
  nat.setRoute([&](const Endpoint&, UdpNat::RouteInfo& info, const ProcessCtx&) -> PacketDialer* {
    info.policy = "DIRECT";
    return &dialer;
  });
  std::vector<std::string> resolved;
  nat.onResolved = [&](const Endpoint& source, const Endpoint& r) {
    EXPECT_EQ(peer.received, 0) << "told before the datagram leaves";
    resolved.push_back(source.toString() + " " + r.host + "=" + r.ip + ":" + std::to_string(r.port));
  };
  Endpoint client = Endpoint::fromIp("127.0.0.1", 40001, false);
  ASSERT_TRUE(nat.send("tun-in", client, Endpoint::fromHost("echo.test", peer.port), bytes("x"), nullptr));
  ASSERT_TRUE(runUntil(*loop, [&] { return !replies.empty(); }));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0], "127.0.0.1:40001 echo.test=127.0.0.1:" + std::to_string(peer.port));
  EXPECT_EQ(replies[0].second, "R:x");
}

}  // namespace
}  // namespace quor
