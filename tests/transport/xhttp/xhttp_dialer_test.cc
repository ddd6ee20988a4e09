// The xhttp connection pool over scripted transports: how many connections
// a burst of dials opens under the default and configured limits, failed
// connects, hand-out limits, pruning, draining and the pinned server.
#include "transport/xhttp/xhttp_dialer.h"

#include <gtest/gtest.h>

#include "support/hanging_dialer.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "transport/xhttp/fake_http_transport.h"
#include "transport/xhttp/xhttp_stream.h"

namespace quor {
namespace {

using testing::FakeTransport;
using testing::runUntil;

// A dialer whose connections are scripted: each connect is answered from a
// posted task with a new FakeTransport (or null while `failConnects`).
struct Pool {
  explicit Pool(XhttpOptions o = {}, std::optional<XhttpDownloadLeg> leg = std::nullopt)
      : loop(createEventLoop()), dialer(std::make_unique<XhttpDialer>(*loop, under, std::move(o), std::move(leg))) {
    hook(*dialer);
  }
  void hook(XhttpDialer& d) {
    d.http3Connect = [this](const Endpoint& server, XhttpDialer::TransportCallback done) {
      servers.push_back(server);
      loop->post([this, done] {
        if (failConnects) return done(nullptr);
        auto t = std::make_shared<FakeTransport>();
        transports.push_back(t);
        done(t);
      });
    };
  }
  void dial(int n, const Endpoint& target = Endpoint::fromHost("node.test", 443)) {
    for (int i = 0; i < n; ++i)
      dialer->dial(target, [this](Result<StreamPtr> r) {
        ++answers;
        if (r) streams.push_back(r.take());
        else errors.push_back(r.error());
      });
  }
  bool settle(size_t n) {
    return runUntil(*loop, [&] { return answers >= n; });
  }

  std::unique_ptr<EventLoop> loop;
  test::HangingDialer under;
  std::unique_ptr<XhttpDialer> dialer;
  std::vector<Endpoint> servers;
  std::vector<std::shared_ptr<FakeTransport>> transports;
  std::vector<StreamPtr> streams;
  std::vector<Error> errors;
  size_t answers = 0;
  bool failConnects = false;
};

XhttpOptions mux(const char* concurrency, const char* connections, const char* reuse = "0") {
  XhttpOptions o;
  EXPECT_TRUE(parseUintRange(concurrency, o.muxConcurrency));
  EXPECT_TRUE(parseUintRange(connections, o.muxConnections));
  EXPECT_TRUE(parseUintRange(reuse, o.muxReuseTimes));
  return o;
}

TEST(XhttpPool, FortyParallelDialsOpenTheConnectionsTheDefaultLimitGives) {
  // Drawn per dialer, so several dialers cover several limits.
  for (int round = 0; round < 4; ++round) {
    Pool p;
    const uint32_t limit = p.dialer->concurrencyLimit();
    ASSERT_GE(limit, 16u);
    ASSERT_LE(limit, 32u);
    EXPECT_EQ(p.dialer->connectionTarget(), 0u);
    p.dial(40);
    ASSERT_TRUE(p.settle(40));
    EXPECT_EQ(p.streams.size(), 40u);
    EXPECT_EQ(p.servers.size(), (40 + limit - 1) / limit) << "limit " << limit;
    EXPECT_EQ(p.dialer->poolSize(), p.servers.size());
    size_t gets = 0;
    for (auto& t : p.transports) {
      EXPECT_LE(t->records.size(), limit);
      for (auto& r : t->records) gets += r->req.method == "GET";
    }
    EXPECT_EQ(gets, 40u);
    // A 41st dial finds room again once a stream has gone.
    p.streams.pop_back();
    p.dial(1);
    ASSERT_TRUE(p.settle(41));
    EXPECT_EQ(p.servers.size(), (40 + limit - 1) / limit);
  }
}

TEST(XhttpPool, ConfiguredLimitsDecideWhenConnectionsAreShared) {
  struct Case {
    const char* what;
    XhttpOptions options;
    int dials;
    size_t connects;
  } cases[] = {
      {"connection target 3: three connections before any is shared", mux("0", "3"), 4, 3},
      {"no concurrency limit: one connecting slot takes every dial", mux("0", "0", "100"), 10, 1},
      {"concurrency 2", mux("2", "0"), 5, 3},
      {"concurrency 2 with a target of 4", mux("2", "4"), 6, 4},
  };
  for (auto& c : cases) {
    Pool p(c.options);
    p.dial(c.dials);
    ASSERT_TRUE(p.settle(c.dials)) << c.what;
    EXPECT_EQ(p.servers.size(), c.connects) << c.what;
    EXPECT_EQ(p.streams.size(), static_cast<size_t>(c.dials)) << c.what;
  }
  // Sequential dials with a target of 3: the fourth shares one of the three.
  Pool seq(mux("0", "3"));
  for (int i = 1; i <= 4; ++i) {
    seq.dial(1);
    ASSERT_TRUE(seq.settle(i));
  }
  EXPECT_EQ(seq.servers.size(), 3u);
}

TEST(XhttpPool, AFailedConnectAnswersItsWaitersWithIoAndLeavesThePool) {
  Pool p;
  p.failConnects = true;
  p.dial(5);
  ASSERT_TRUE(p.settle(5));
  EXPECT_EQ(p.errors, std::vector<Error>(5, Error::Io));
  EXPECT_EQ(p.dialer->poolSize(), 0u);
  p.failConnects = false;
  p.dial(1);
  ASSERT_TRUE(p.settle(6));
  EXPECT_EQ(p.streams.size(), 1u);
}

TEST(XhttpPool, AConnectionHandedOutItsTimesIsPrunedAndDrainedOnlyWhenIdle) {
  Pool p(mux("0", "0", "1"));
  p.dial(1);
  ASSERT_TRUE(p.settle(1));
  p.dial(1);  // the first connection is used up: a second opens, the first still carries a stream
  ASSERT_TRUE(p.settle(2));
  ASSERT_EQ(p.transports.size(), 2u);
  EXPECT_EQ(p.transports[0]->drains, 0);
  EXPECT_EQ(p.dialer->poolSize(), 1u);
  // Its stream ends while the connection is out of the pool: nobody drains
  // it here (its transport closes itself when idle).
  p.streams.clear();
  p.dial(1);
  ASSERT_TRUE(p.settle(3));
  EXPECT_EQ(p.transports[0]->drains, 0);
  // The second ended before the next selection: pruned and drained there.
  EXPECT_EQ(p.transports[1]->drains, 1);
  EXPECT_EQ(p.transports.size(), 3u);
}

TEST(XhttpPool, DiscardPoolDrainsConnectedSlotsKeepsConnectingOnesAndStreamsGoOn) {
  test::LogCapture logs;
  setLogLevel(LogLevel::Debug);
  Pool p(mux("0", "2"));
  p.dial(1);
  ASSERT_TRUE(p.settle(1));
  auto& rec = *p.transports[0]->records[0];
  auto& s = *p.streams[0];
  std::string got;
  s.setReadyCallback([&](uint32_t) {
    char b[64];
    IoResult r;
    while ((r = s.read(b, sizeof b)).error == Error::Ok) got.append(b, r.bytes);
  });
  s.setInterest(Event::Readable);
  rec.respond(200);
  rec.feed("before ");
  p.dial(1);  // a target of 2: a second slot, still connecting
  EXPECT_EQ(p.dialer->poolSize(), 2u);
  p.dialer->discardPool();
  EXPECT_EQ(p.dialer->poolSize(), 1u);
  EXPECT_EQ(p.transports[0]->drains, 1);
  EXPECT_TRUE(logs.has("[xhttp] discarding 1 pooled connection(s)"));
  // The stream on the drained connection runs to its end.
  rec.feed("after");
  rec.finish();
  ASSERT_TRUE(runUntil(*p.loop, [&] { return got == "before after"; }));
  EXPECT_FALSE(rec.destroyed);
  ASSERT_TRUE(p.settle(2));
  EXPECT_EQ(p.streams.size(), 2u);
  setLogLevel(LogLevel::Info);
}

TEST(XhttpPool, FirstDialPinsTheServerLaterTargetsOnlyChangeTheAuthority) {
  Pool p(mux("0", "2"));
  p.dial(1, Endpoint::fromHost("first.test", 443));
  p.dial(1, Endpoint::fromHost("second.test", 8443));
  ASSERT_TRUE(p.settle(2));
  ASSERT_EQ(p.servers.size(), 2u);
  EXPECT_EQ(p.servers[1].host, "first.test");
  ASSERT_EQ(p.transports.size(), 2u);
  EXPECT_EQ(p.transports[1]->records[0]->req.authority, "second.test");

  struct Case {
    std::string host;
    Endpoint target;
    std::string want;
  } cases[] = {
      {"", Endpoint::fromIp("2001:db8::1", 443, true), "[2001:db8::1]"},
      {"", Endpoint::fromIp("192.0.2.1", 80, false), "192.0.2.1"},
      {"", Endpoint::fromHost("node.test", 443), "node.test"},
      {"cdn.test", Endpoint::fromHost("node.test", 443), "cdn.test"},
  };
  for (auto& c : cases) {
    XhttpOptions o;
    o.host = c.host;
    Pool q(o);
    EXPECT_EQ(q.dialer->authorityFor(c.target), c.want);
  }
}

TEST(XhttpPool, DownloadLegGetsItsOwnPoolUnlessStreamOne) {
  test::HangingDialer downUnder;
  XhttpDownloadLeg leg;
  leg.dialer = &downUnder;
  leg.server = Endpoint::fromHost("down.test", 443);
  leg.options.path = "/down";
  {
    Pool p({}, leg);
    ASSERT_NE(p.dialer->downloadDialer(), nullptr);
    EXPECT_TRUE(p.dialer->options().splitLegs);
    p.hook(*p.dialer->downloadDialer());
    p.dialer->describe("edge");
    EXPECT_EQ(p.dialer->tag(), "[xhttp 'edge']");
    EXPECT_EQ(p.dialer->downloadDialer()->name(), "edge download");
    p.dial(1, Endpoint::fromHost("up.test", 443));
    ASSERT_TRUE(p.settle(1));
    ASSERT_EQ(p.servers.size(), 2u);
    EXPECT_EQ(p.servers[1].host, "down.test");
    ASSERT_EQ(p.transports.size(), 2u);
    auto* s = static_cast<XhttpStream*>(p.streams[0].get());
    EXPECT_TRUE(s->split());
    // The GET on the download leg's connection and path, authority of the leg.
    auto& get = *p.transports[1]->records[0];
    EXPECT_EQ(get.req.method, "GET");
    EXPECT_EQ(get.req.authority, "down.test");
    EXPECT_EQ(get.req.path, "/down/" + s->sessionId());
  }
  test::LogCapture logs;
  XhttpOptions one;
  one.mode = XhttpMode::StreamOne;
  Pool p(one, leg);
  EXPECT_EQ(p.dialer->downloadDialer(), nullptr);
  EXPECT_FALSE(p.dialer->options().splitLegs);
  EXPECT_EQ(logs.count("[xhttp] downloadSettings has no effect in mode=stream-one"), 1u);
}

}  // namespace
}  // namespace quor
