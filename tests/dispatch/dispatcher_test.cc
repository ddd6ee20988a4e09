#include "dispatch/dispatcher.h"
#include "dispatch/process_cache.h"

#include <gtest/gtest.h>

#include "dispatch/conn_table.h"
#include "dispatch/process_lookup.h"
#include "dispatch/relay_buffer_pool.h"
#include "outbound/reject_outbound.h"
#include "process_cache_passes.h"
#include "support/client_hello.h"
#include "support/live_net.h"
#include "support/log_capture.h"

namespace quor {
namespace {

using testing::runUntil;
using testing::queriesOfNextPass;
using testing::tcpPair;

// Routes by a table of (host or ip) → policy and records what it was asked.
class FakeRouter final : public Router {
 public:
  struct Call {
    std::string host, ip, sourceIp;
    bool processKnown;
  };
  std::function<std::string(const Endpoint&, const ProcessCtx&, LookupFlags*)> decide;
  mutable std::vector<Call> calls;
  mutable std::string last;

  std::string_view match(const Endpoint& t, std::string_view in, MatchInfo* info,
                         const ProcessCtx& ctx) const override {
    return matchWithFlags(t, in, info, nullptr, ctx);
  }
  std::string_view matchWithFlags(const Endpoint& t, std::string_view, MatchInfo* info, LookupFlags* flags,
                                  const ProcessCtx& ctx) const override {
    calls.push_back({t.host, t.ip, std::string(ctx.sourceIp), ctx.processKnown});
    if (flags) *flags = {};
    last = decide(t, ctx, flags);
    if (info) *info = {"FINAL", ""};
    return last;
  }
};

// Dials by handing out the second half of a fresh TCP pair, or fails.
class FakeOutbound final : public Outbound {
 public:
  FakeOutbound(std::string name, Error fail = Error::Ok, std::string current = {})
      : name_(std::move(name)), fail_(fail), current_(std::move(current)) {}
  void dial(const Endpoint& target, Completion done) override {
    dialed.push_back(target);
    if (fail_ != Error::Ok) return done(fail_);
    auto [fd, s] = tcpPair();
    remoteFds.push_back(fd);
    done(std::move(s));
  }
  void dialTraced(const Endpoint& t, Completion done, std::vector<std::string>* path) override {
    if (path && !current_.empty()) path->push_back(current_);
    dial(t, std::move(done));
  }
  std::string_view name() const override { return name_; }
  std::string_view current() const override { return current_; }
  ~FakeOutbound() override {
    for (int fd : remoteFds) ::close(fd);
  }
  std::vector<Endpoint> dialed;
  std::vector<int> remoteFds;

 private:
  std::string name_;
  Error fail_;
  std::string current_;
};

struct DispatchFixture : ::testing::Test {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  RelayBufferPool pool{64, 16384, 8};
  ConnTable table{100};
  FakeRouter router;
  Dispatcher d{*loop, &router, &pool, nullptr};
  std::vector<int> fds;

  DispatchFixture() { d.connTable = &table; }
  ~DispatchFixture() override {
    for (int fd : fds) ::close(fd);
  }
  // Dispatches a fresh client; answers the completion's error (-1 when not called).
  int dispatch(const Endpoint& target, std::vector<uint8_t> preface = {}, std::string inbound = "mixed-in") {
    auto [fd, s] = tcpPair();
    fds.push_back(fd);
    auto result = std::make_shared<int>(-1);
    d.dispatch(target, std::move(s), inbound, [result](Error e, Stream&) { *result = static_cast<int>(e); }, {},
               {}, nullptr, std::move(preface));
    // Generous: a look-up off the loop may wait for a loaded machine.
    runUntil(*loop, [&] { return *result != -1; }, 10000);
    return *result;
  }
};

TEST_F(DispatchFixture, MissingPolicyAnswersRoute) {
  router.decide = [](auto&, auto&, auto*) { return std::string("Nowhere"); };
  EXPECT_EQ(dispatch(Endpoint::fromHost("a.test", 80)), static_cast<int>(Error::Route));
  auto rec = table.recent(0, 10);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].closeReason, "route: no outbound");
  bool noted = false;
  for (auto& n : rec[0].entry.meta.log->notes())
    if (n.msg == "Rule matched: FINAL, policy Nowhere does not exist") noted = true;
  EXPECT_TRUE(noted);
}

TEST_F(DispatchFixture, RejectAnswersRejected) {
  RejectOutbound reject;
  d.registerOutbound(&reject);
  router.decide = [](auto&, auto&, auto*) { return std::string("REJECT"); };
  EXPECT_EQ(dispatch(Endpoint::fromHost("ads.test", 443)), static_cast<int>(Error::Rejected));
  EXPECT_EQ(table.recent(0, 10)[0].closeReason, "reject");
}

TEST_F(DispatchFixture, FirstMatchSeesClientSourceAddress) {
  FakeOutbound direct("DIRECT");
  d.registerOutbound(&direct);
  router.decide = [](const Endpoint&, const ProcessCtx& ctx, auto*) {
    return std::string(ctx.sourceIp == "127.0.0.1" ? "DIRECT" : "Nowhere");
  };
  EXPECT_EQ(dispatch(Endpoint::fromIp("192.0.2.1", 80, false)), 0);
  ASSERT_EQ(router.calls.size(), 1u);
  EXPECT_EQ(router.calls[0].sourceIp, "127.0.0.1");
  EXPECT_EQ(d.relayCount(), 1u);
  auto live = table.active();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].meta.sourceIp, "127.0.0.1");
  EXPECT_EQ(live[0].meta.targetIp, "192.0.2.1");
}

TEST_F(DispatchFixture, PrefaceSniffRetargetsOnlyKnownPorts) {
  FakeOutbound direct("DIRECT");
  d.registerOutbound(&direct);
  d.sniff = true;
  router.decide = [](auto&, auto&, auto*) { return std::string("DIRECT"); };
  std::string get = "GET / HTTP/1.1\r\nHost: Sniffed.Example:8080\r\n\r\n";
  std::vector<uint8_t> pre(get.begin(), get.end());
  EXPECT_EQ(dispatch(Endpoint::fromIp("203.0.113.5", 8080, false), pre), 0);
  EXPECT_EQ(dispatch(Endpoint::fromIp("203.0.113.5", 993, false), pre), 0);
  ASSERT_EQ(direct.dialed.size(), 2u);
  EXPECT_EQ(direct.dialed[0].host, "sniffed.example");
  EXPECT_EQ(direct.dialed[0].port, 8080);
  EXPECT_EQ(direct.dialed[1].host, "");
  // The preface reaches the remote first.
  EXPECT_EQ(testing::recvN(direct.remoteFds[0], get.size()), get);
}

TEST_F(DispatchFixture, ProcessLookupRebuildsContextAndRoutesAgain) {
  FakeOutbound direct("DIRECT");
  d.registerOutbound(&direct);
  int n = 0;
  router.decide = [&](auto&, const ProcessCtx& ctx, Router::LookupFlags* flags) {
    ++n;
    if (!ctx.processKnown && flags) {
      flags->needProcess = true;
      return std::string();
    }
    return std::string(ctx.processName.empty() ? "Nowhere" : "DIRECT");
  };
  EXPECT_EQ(dispatch(Endpoint::fromHost("p.test", 80)), 0);
  // First match, second after the lookup, final match.
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(router.calls[1].processKnown);
  auto live = table.active();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].meta.pid, currentProcessId());
}

// With the look-up off the loop: the connection that needs its process
// waits for the answer; one that does not is dialled at once and its record
// gets the process when the answer comes.
TEST_F(DispatchFixture, ProcessLookupOffTheLoop) {
  ProcessCache cache(loop.get());
  d.processCache = &cache;
  FakeOutbound direct("DIRECT");
  d.registerOutbound(&direct);
  bool needs = true;
  router.decide = [&](auto&, const ProcessCtx& ctx, Router::LookupFlags* flags) {
    if (needs && !ctx.processKnown && flags) {
      flags->needProcess = true;
      return std::string();
    }
    return std::string(!needs || ctx.processId == currentProcessId() ? "DIRECT" : "Nowhere");
  };
  auto [fd, s] = tcpPair();
  fds.push_back(fd);
  int result = -1;
  d.dispatch(Endpoint::fromHost("p.test", 80), std::move(s), "mixed-in", [&](Error e, Stream&) { result = int(e); },
             {}, {}, nullptr, {});
  EXPECT_EQ(result, -1);  // not decided on the spot
  ASSERT_TRUE(runUntil(*loop, [&] { return result != -1; }, 5000));
  EXPECT_EQ(result, 0);

  needs = false;
  auto [fd2, s2] = tcpPair();
  fds.push_back(fd2);
  result = -1;
  d.dispatch(Endpoint::fromHost("q.test", 80), std::move(s2), "mixed-in", [&](Error e, Stream&) { result = int(e); },
             {}, {}, nullptr, {});
  EXPECT_EQ(result, 0);  // dialled without waiting
  EXPECT_EQ(direct.dialed.size(), 2u);
  ASSERT_TRUE(runUntil(*loop, [&] {
    auto live = table.active();
    return live.size() == 2 && live[0].meta.pid == currentProcessId() && live[1].meta.pid == currentProcessId();
  }, 5000));
  d.processCache = nullptr;  // the cache goes first
}

// A connection routed by its process is asked about once: the relay's start
// does not ask again for the record (with no addresses, which would forget
// the socket the routing look-up found and log "[proc] :0 → :0").
TEST_F(DispatchFixture, ProcessFoundForRoutingIsNotAskedAgain) {
  ProcessCache cache(loop.get());
  d.processCache = &cache;
  FakeOutbound direct("DIRECT");
  d.registerOutbound(&direct);
  router.decide = [&](auto&, const ProcessCtx& ctx, Router::LookupFlags* flags) {
    if (!ctx.processKnown && flags) {
      flags->needProcess = true;
      return std::string();
    }
    return std::string(ctx.processId == currentProcessId() ? "DIRECT" : "Nowhere");
  };
  test::LogCapture logs;
  setLogLevel(LogLevel::Debug);
  EXPECT_EQ(dispatch(Endpoint::fromHost("p.test", 80)), 0);
  ASSERT_EQ(d.relayCount(), 1u);
  queriesOfNextPass(*loop, cache);  // whatever the relay's start asked has been answered
  setLogLevel(LogLevel::Warn);
  EXPECT_FALSE(logs.has("[proc] :0")) << "an owner look-up ran without addresses";
  auto live = table.active();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].meta.pid, currentProcessId());
  d.processCache = nullptr;
}

// A look-up only the record waits for is given up when the connection ends
// before the answer: the worker no longer asks about its socket, which the
// client still holds.
TEST_F(DispatchFixture, RecordLookupIsCancelledWhenTheConnectionEnds) {
  ProcessCache cache(loop.get());
  cache.ignoreProcess(currentProcessId());  // never found: the look-up outlives the connection
  d.processCache = &cache;
  FakeOutbound direct("DIRECT");
  d.registerOutbound(&direct);
  router.decide = [](auto&, auto&, auto*) { return std::string("DIRECT"); };
  EXPECT_EQ(dispatch(Endpoint::fromHost("r.test", 80)), 0);
  ASSERT_EQ(d.relayCount(), 1u);
  ASSERT_TRUE(runUntil(*loop, [&] { return cache.socketQueries() >= 1; }, 5000));
  // The remote closes first: the relay ends, the client's socket lives on
  // (waiting for the client to close it).
  ::close(direct.remoteFds[0]);
  direct.remoteFds.clear();
  ASSERT_TRUE(runUntil(*loop, [&] { return d.relayCount() == 0; }, 5000));
  EXPECT_EQ(queriesOfNextPass(*loop, cache), 1u) << "the look-up of an ended connection went on";
  d.processCache = nullptr;
}

TEST_F(DispatchFixture, GroupDecisionPath) {
  FakeOutbound hk("HK");
  FakeOutbound group("Proxy", Error::Ok, "HK");
  d.registerOutbound(&hk);
  d.registerOutbound(&group);
  router.decide = [](auto&, auto&, auto*) { return std::string("Proxy"); };
  EXPECT_EQ(dispatch(Endpoint::fromHost("g.test", 80)), 0);
  auto live = table.active();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].meta.chain, (std::vector<std::string>{"HK", "Proxy"}));
  bool path = false;
  for (auto& note : live[0].meta.log->notes())
    if (note.msg == "Policy decision path: Proxy -> HK") path = true;
  EXPECT_TRUE(path);
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

TEST_F(DispatchFixture, TransparentInboundSniffsTlsServerName) {
  FakeOutbound direct("DIRECT");
  d.registerOutbound(&direct);
  d.sniff = true;
  router.decide = [](const Endpoint& t, auto&, auto*) {
    return std::string(t.host == "www.sni.test" ? "DIRECT" : "Nowhere");
  };
  auto [fd, s] = tcpPair();
  fds.push_back(fd);
  auto hello = testing::clientHello("WWW.Sni.Test");
  testing::sendAll(fd, std::string(hello.begin(), hello.end()));
  int result = -1;
  d.dispatch(Endpoint::fromIp("203.0.113.5", 8443, false), std::move(s), "tun-in",
             [&](Error e, Stream&) { result = static_cast<int>(e); }, {}, {}, nullptr, {});
  EXPECT_EQ(d.snifferCount(), 1u);
  ASSERT_TRUE(runUntil(*loop, [&] { return result != -1; }, 2000));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(d.snifferCount(), 0u);
  ASSERT_EQ(direct.dialed.size(), 1u);
  EXPECT_EQ(direct.dialed[0].host, "www.sni.test");
  EXPECT_EQ(direct.dialed[0].port, 8443);
  // The bytes read while sniffing are sent to the remote first.
  EXPECT_EQ(testing::recvN(direct.remoteFds[0], hello.size()), std::string(hello.begin(), hello.end()));
  EXPECT_EQ(table.active()[0].meta.proto, "tls");
}

TEST_F(DispatchFixture, SilentClientIsRoutedByAddressAfterSniffTimeout) {
  FakeOutbound direct("DIRECT");
  d.registerOutbound(&direct);
  d.sniff = true;
  router.decide = [](auto&, auto&, auto*) { return std::string("DIRECT"); };
  auto [fd, s] = tcpPair();
  fds.push_back(fd);
  int result = -1;
  d.dispatch(Endpoint::fromIp("203.0.113.5", 443, false), std::move(s), "divert-in",
             [&](Error e, Stream&) { result = static_cast<int>(e); }, {}, {}, nullptr, {});
  ASSERT_TRUE(runUntil(*loop, [&] { return result != -1; }, 2000));
  ASSERT_EQ(direct.dialed.size(), 1u);
  EXPECT_EQ(direct.dialed[0].ip, "203.0.113.5");
  bool noted = false;
  for (auto& n : table.active()[0].meta.log->notes())
    if (n.msg == "Sniffing found no TLS SNI / HTTP Host") noted = true;
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace quor
