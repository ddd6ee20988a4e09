// Selector groups against real loopback HTTP servers: each fake member dials
// its own server (or fails), so latency rounds run through the real client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/event_loop.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "outbound/groups/latency_test.h"
#include "outbound/groups/selector_outbound.h"
#include "transport/http/http_client.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "support/script_server.h"

namespace quor {
namespace {

using test::LogCapture;
using test::ScriptServer;

// Answers every request on a connection after `delayMs`, with `status`.
struct HttpPeer {
  explicit HttpPeer(int delayMs = 0, int status = 204)
      : delay(delayMs), code(status), server([this](int fd, int) {
          for (;;) {
            std::string head = test::readHttpHead(fd);
            if (head.empty()) return;
            {
              std::lock_guard<std::mutex> g(mu);
              heads.push_back(head);
            }
            ++requests;
            if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay.load()));
            std::string extra = code == 302 ? "Location: /elsewhere\r\n" : "";
            test::sendText(fd, "HTTP/1.1 " + std::to_string(code.load()) + " X\r\n" + extra +
                                   "Content-Length: 0\r\n\r\n");
          }
        }) {}
  bool sawPath(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& h : heads)
      if (h.find("GET " + path + " ") != std::string::npos) return true;
    return false;
  }
  std::atomic<int> delay;
  std::atomic<int> code;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptServer server;
};

// A member that reaches its peer, or fails at once; optionally with its own
// lightweight probe answering a fixed value.
class Member final : public Outbound {
 public:
  Member(std::string name, TcpDialer& tcp, uint16_t port) : name_(std::move(name)), tcp_(tcp), port_(port) {}
  void dial(const Endpoint&, Completion done) override {
    ++dials;
    if (down) {
      done(Error::Io);
      return;
    }
    if (hold) {
      held.push_back(std::move(done));
      return;
    }
    tcp_.dial(Endpoint::fromIp("127.0.0.1", port_, false), std::move(done));
  }
  std::string_view name() const override { return name_; }
  bool probe(uint32_t, bool, std::function<void(int)> done) override {
    if (probeMs < -1) return false;
    ++probes;
    done(probeMs);
    return true;
  }
  bool down = false;
  bool hold = false;  // dials wait in `held` for the test
  std::vector<Completion> held;
  int probeMs = -2;  // below -1: no lightweight probe
  int dials = 0;
  int probes = 0;

 private:
  std::string name_;
  TcpDialer& tcp_;
  uint16_t port_;
};

struct SelectorFixture {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer tcp{*loop, resolver};
  std::vector<std::unique_ptr<HttpPeer>> peers;
  std::vector<std::unique_ptr<Member>> members;
  OutboundIndex index;

  Member& add(const std::string& name, int delayMs = 0, int status = 204) {
    peers.push_back(std::make_unique<HttpPeer>(delayMs, status));
    members.push_back(std::make_unique<Member>(name, tcp, peers.back()->server.port()));
    index[name] = members.back().get();
    return *members.back();
  }
  SelectorSettings settings(SelectorMode mode) {
    SelectorSettings s;
    s.mode = mode;
    s.testUrl = "http://probe.test/test";
    s.internetTestUrl = "http://probe.test/internet";
    s.unifiedDelay = false;
    s.intervalMs = 3600 * 1000;
    s.timeoutMs = 3000;
    return s;
  }
  // Runs one round by hand and waits for its end.
  void round(SelectorOutbound& g) {
    bool done = false;
    g.testNow([&] { done = true; }, {}, 0, {});
    ASSERT_TRUE(testing::runUntil(*loop, [&] { return done; }, 10000));
  }
};

TEST(SelectorRounds, UrlTestSwitchesOnlyPastTheTolerance) {
  // The selected member is measured over HTTP: at least 300 ms, and more on
  // a busy machine, so each case leans only on that lower bound. The others
  // answer their own probe with fixed values.
  struct Case {
    int best;
    uint32_t toleranceMs;
    bool switches;
  } cases[] = {
      {250, 100000, false},  // anything the slow member measures is within the tolerance
      {150, 100, true},      // 300 ms or more loses by more than 100 ms
  };
  for (const auto& c : cases) {
    SelectorFixture f;
    f.add("slow", 300);
    Member& fast = f.add("fast");
    fast.probeMs = 1000;  // the first round picks "slow" (measured ~300 ms)
    f.members[0]->probeMs = 300;
    SelectorOutbound g("auto", {"slow", "fast"}, SelectorMode::UrlTest, LbStrategy::ConsistentHashing);
    g.buildMembers(f.index);
    SelectorSettings s = f.settings(SelectorMode::UrlTest);
    s.toleranceMs = c.toleranceMs;
    s.timeoutMs = 60000;  // a slow machine must not turn the slow member into a failed one
    g.configure(*f.loop, s);
    ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return !g.roundRunning(); }, 10000));
    ASSERT_EQ(g.selectedName(), "slow");
    f.members[0]->probeMs = -2;  // from now on measured over HTTP only
    fast.probeMs = c.best;
    LogCapture log;
    f.round(g);
    EXPECT_EQ(g.selectedName(), c.switches ? "fast" : "slow") << c.best;
    if (c.switches) EXPECT_TRUE(log.has("[Proxy Group] 'auto' auto-switched 'slow'("));
    else EXPECT_TRUE(log.has("[Proxy Group] 'auto' latency round done: 2/2 available, keeping 'slow'("));
  }
}

TEST(SelectorRounds, UrlTestTiesGoToTheEarlierMemberAndProbedCandidatesAreVerified) {
  SelectorFixture f;
  Member& a = f.add("a");
  Member& b = f.add("b");
  a.probeMs = 40;
  b.probeMs = 40;
  SelectorOutbound g("auto", {"b", "a"}, SelectorMode::UrlTest, LbStrategy::ConsistentHashing);
  g.buildMembers(f.index);
  g.configure(*f.loop, f.settings(SelectorMode::UrlTest));
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return !g.roundRunning(); }, 10000));
  EXPECT_EQ(g.selectedName(), "b");
  // The tunnel-only candidate got one full HTTP test before it was taken.
  EXPECT_EQ(f.peers[1]->requests.load(), 1);
  EXPECT_EQ(f.peers[0]->requests.load(), 0);
}

TEST(SelectorRounds, UrlTestCandidateFailingTheFullTestIsSkipped) {
  SelectorFixture f;
  Member& a = f.add("a", 0, 500);
  Member& b = f.add("b");
  a.probeMs = 10;
  b.probeMs = 80;
  SelectorOutbound g("auto", {"b", "a"}, SelectorMode::UrlTest, LbStrategy::ConsistentHashing);
  g.buildMembers(f.index);
  LogCapture log;
  g.configure(*f.loop, f.settings(SelectorMode::UrlTest));
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return !g.roundRunning(); }, 10000));
  EXPECT_TRUE(log.has("[Proxy Group] 'auto' candidate 'a' tunnel established but full test failed, skipping"));
  EXPECT_EQ(g.selectedName(), "b");
  EXPECT_EQ(g.delays()[1], -1);
}

// The full test of the candidate answers after a reload moved the members:
// the failure is the candidate's, not whoever took its place in the list.
TEST(SelectorRounds, UrlTestVerificationAnsweringAfterAReloadMarksItsOwnMember) {
  SelectorFixture f;
  f.add("x").probeMs = 200;
  Member& a = f.add("a");
  f.add("b").probeMs = 80;
  a.probeMs = 10;
  a.hold = true;
  SelectorOutbound g("auto", {"x", "a", "b"}, SelectorMode::UrlTest, LbStrategy::ConsistentHashing);
  g.buildMembers(f.index);
  SelectorSettings s = f.settings(SelectorMode::UrlTest);
  s.timeoutMs = 20000;
  LogCapture log;
  g.configure(*f.loop, s);
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return a.held.size() == 1; }, 10000));
  f.index.erase("x");
  g.rebuildMembers(f.index);
  ASSERT_EQ(g.memberNames(), (std::vector<std::string>{"a", "b"}));
  Outbound::Completion answer = std::move(a.held[0]);
  answer(Error::Io);
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return !g.roundRunning(); }, 10000));
  EXPECT_TRUE(log.has("[Proxy Group] 'auto' candidate 'a' tunnel established but full test failed, skipping"));
  EXPECT_FALSE(log.has("candidate 'b' tunnel established but full test failed"));
  EXPECT_EQ(g.delays(), (std::vector<int32_t>{-1, 80}));
  EXPECT_EQ(g.selectedName(), "b");
}

TEST(SelectorRounds, FallbackHoldsThenSwitchesAfterMaxFailedTimes) {
  SelectorFixture f;
  Member& a = f.add("A");
  f.add("B");
  f.add("C");
  SelectorOutbound g("fb", {"A", "B", "C"}, SelectorMode::Fallback, LbStrategy::ConsistentHashing);
  g.buildMembers(f.index);
  SelectorSettings s = f.settings(SelectorMode::Fallback);
  s.maxFailedTimes = 2;
  g.configure(*f.loop, s);
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return !g.roundRunning(); }, 10000));
  ASSERT_EQ(g.selectedName(), "A");
  a.down = true;
  LogCapture log;
  f.round(g);
  EXPECT_TRUE(log.has("[Proxy Group] 'fb' latency round done: 2/3 available, 'A' timed out (1/2 consecutive), holding"));
  EXPECT_EQ(g.selectedName(), "A");
  EXPECT_TRUE(g.isAlive(0));
  f.round(g);
  EXPECT_TRUE(log.has("[Proxy Group] 'fb' auto-switched 'A'(timeout) -> 'B'("));
  EXPECT_EQ(g.selectedName(), "B");
  EXPECT_FALSE(g.isAlive(0));
  // A answers again: the first working member in configured order wins.
  a.down = false;
  f.round(g);
  EXPECT_EQ(g.selectedName(), "A");
}

TEST(SelectorRounds, DirectUsesTheInternetUrlOutsideUrlTestAnd302Counts) {
  SelectorFixture f;
  Member& direct = f.add("DIRECT", 0, 302);
  (void)direct;
  f.add("p");
  SelectorOutbound fb("fb", {"DIRECT", "p"}, SelectorMode::Fallback, LbStrategy::ConsistentHashing);
  fb.buildMembers(f.index);
  fb.configure(*f.loop, f.settings(SelectorMode::Fallback));
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return !fb.roundRunning(); }, 10000));
  EXPECT_TRUE(f.peers[0]->sawPath("/internet"));
  EXPECT_TRUE(f.peers[1]->sawPath("/test"));
  EXPECT_GE(fb.delays()[0], 0);  // a 302 is a success
  SelectorOutbound ut("ut", {"DIRECT"}, SelectorMode::UrlTest, LbStrategy::ConsistentHashing);
  ut.buildMembers(f.index);
  ut.configure(*f.loop, f.settings(SelectorMode::UrlTest));
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return !ut.roundRunning(); }, 10000));
  EXPECT_TRUE(f.peers[0]->sawPath("/test"));
}

TEST(SelectorRounds, LoadBalanceHealthWithEveryMemberDownKeepsTheSelection) {
  SelectorFixture f;
  f.add("a").down = true;
  f.add("b").down = true;
  SelectorOutbound g("lb", {"a", "b"}, SelectorMode::LoadBalance, LbStrategy::RoundRobin);
  g.buildMembers(f.index);
  LogCapture log;
  SelectorSettings s = f.settings(SelectorMode::LoadBalance);
  s.strategy = LbStrategy::RoundRobin;
  g.configure(*f.loop, s);
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return !g.roundRunning(); }, 10000));
  EXPECT_TRUE(log.has("[Proxy Group] 'lb' health check done: 0/2 available, per-connection load-balanced via "
                      "round-robin"));
  EXPECT_EQ(g.selectedIndex(), 0u);
}

TEST(SelectorRounds, OverlappingRoundsCancellationAndPause) {
  SelectorFixture f;
  f.add("a", 200);
  SelectorOutbound g("fb", {"a"}, SelectorMode::Fallback, LbStrategy::ConsistentHashing);
  g.buildMembers(f.index);
  g.pause();  // configured while paused: no first round, no timer
  g.configure(*f.loop, f.settings(SelectorMode::Fallback));
  EXPECT_FALSE(g.roundRunning());
  EXPECT_FALSE(g.timerArmed());
  EXPECT_FALSE(g.cancelRound());  // nothing to cancel
  bool first = false, second = false;
  std::vector<std::string> progress;
  g.testNow([&] { first = true; }, {}, 0, [&](const std::string& m, int32_t) { progress.push_back(m); });
  g.testNow([&] { second = true; }, {}, 0, {});
  EXPECT_TRUE(second);  // refused at once
  EXPECT_FALSE(first);
  LogCapture log;
  EXPECT_TRUE(g.cancelRound());
  EXPECT_TRUE(first);
  EXPECT_TRUE(log.has("[Proxy Group] 'fb' manual latency round cancelled (1/1 dispatched)"));
  EXPECT_FALSE(g.roundRunning());
  // The cancelled probe's late answer changes nothing.
  testing::runUntil(*f.loop, [] { return false; }, 400);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(g.lastRoundMs(), 0u);
}

TEST(SelectorRounds, WakeRunsAnExpiredRound) {
  SelectorFixture f;
  f.add("a");
  SelectorOutbound g("fb", {"a"}, SelectorMode::Fallback, LbStrategy::ConsistentHashing);
  g.buildMembers(f.index);
  g.pause();
  g.configure(*f.loop, f.settings(SelectorMode::Fallback));
  LogCapture log;
  g.resume();
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return g.lastRoundMs() != 0; }, 10000));
  EXPECT_TRUE(log.has("[Proxy Group] 'fb' running a latency round after wake (last round expired)"));
  testing::runUntil(*f.loop, [&] { return !g.roundRunning(); }, 5000);
  EXPECT_TRUE(g.timerArmed());  // the next round is armed from the end of this one
}

TEST(TestOutboundDelay, MeasuresThroughTheOutboundAndFailsWithMinusOne) {
  SelectorFixture f;
  Member& up = f.add("up", 50);
  Member& down = f.add("down");
  down.down = true;
  HttpClient client(*f.loop);
  const std::string url = "http://probe.test/one";
  int32_t a = -2, b = -2;
  testOutboundDelay(client, up, url, 0, false, [&](int32_t ms) { a = ms; });
  testOutboundDelay(client, down, url, 0, true, [&](int32_t ms) { b = ms; });
  ASSERT_TRUE(testing::runUntil(*f.loop, [&] { return a != -2 && b != -2; }, 10000));
  EXPECT_GE(a, 50);
  EXPECT_EQ(b, -1);
  EXPECT_TRUE(f.peers[0]->sawPath("/one"));
}

}  // namespace
}  // namespace quor
