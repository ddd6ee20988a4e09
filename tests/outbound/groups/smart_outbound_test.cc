// Smart groups with scripted members: scores and ranking, the sticky table,
// profiles, racing and fallback on a real event loop, and the first-byte check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "core/event_loop.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/groups/verify_stream.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

using test::LogCapture;
using testing::MemoryStream;

// A stream whose reads fail with a chosen error (a reset before any byte).
class FailingStream final : public Stream {
 public:
  explicit FailingStream(Error e) : e_(e) {}
  IoResult read(void*, size_t) override { return IoResult::fail(e_); }
  IoResult write(const void*, size_t n) override { return IoResult::ok(n); }
  Error shutdownWrite() override { return Error::Ok; }

 private:
  Error e_;
};

// A member whose dials the test answers: at once (inside the call), after a
// delay on the loop, never, or with an error.
class Member final : public Outbound {
 public:
  Member(std::string n, EventLoop* loop) : name_(std::move(n)), loop_(loop) {}
  void dial(const Endpoint&, Completion done) override {
    ++dials;
    if (never) {
      held.push_back(std::move(done));
      return;
    }
    auto answer = [this, done = std::move(done)]() mutable {
      if (error != Error::Ok) {
        done(error);
      } else if (failBeforeByte != Error::Ok) {
        done(StreamPtr(std::make_unique<FailingStream>(failBeforeByte)));
      } else {
        done(StreamPtr(std::make_unique<MemoryStream>(std::make_shared<MemoryStream::Wire>())));
      }
    };
    if (delayMs < 0) {
      answer();
    } else {
      loop_->addTimer(static_cast<uint32_t>(delayMs), std::move(answer));
    }
  }
  std::string_view name() const override { return name_; }
  // A member group names the member it chose, as selectors do.
  void dialTraced(const Endpoint& target, Completion done, std::vector<std::string>* path) override {
    if (path && !inner.empty()) path->push_back(inner);
    dial(target, std::move(done));
  }

  std::string name_;
  std::string inner;
  EventLoop* loop_;
  int delayMs = -1;
  bool never = false;
  Error error = Error::Ok;
  Error failBeforeByte = Error::Ok;
  int dials = 0;
  std::vector<Completion> held;
};

struct Group {
  explicit Group(size_t n, std::vector<std::string> configured = {}) : loop(createEventLoop()) {
    for (size_t i = 0; i < n; ++i) {
      members.push_back(std::make_unique<Member>("m" + std::to_string(i), loop.get()));
      index[members.back()->name_] = members.back().get();
      if (configured.size() < n) configured.push_back(members.back()->name_);
    }
    smart = std::make_unique<SmartOutbound>("G", configured);
    smart->buildMembers(index);
  }
  void start(SmartSlotSettings s = {}) { smart->startProfiling(*loop, std::move(s)); }
  // Dials through the group and runs the loop until the completion ran.
  Result<StreamPtr> dial(const std::string& host = "example.test", uint32_t limitMs = 10000,
                         std::vector<std::string>* path = nullptr) {
    std::optional<Result<StreamPtr>> got;
    int calls = 0;
    smart->dialTraced(
        Endpoint::fromHost(host, 80),
        [&](Result<StreamPtr> r) {
          ++calls;
          got = std::move(r);
          loop->stop();
        },
        path);
    if (!got) {
      uint64_t t = loop->addTimer(limitMs, [&] { loop->stop(); });
      loop->run();
      loop->cancelTimer(t);
    }
    EXPECT_EQ(calls, 1);
    return got ? std::move(*got) : Result<StreamPtr>(Error::Timeout);
  }
  Member& m(size_t i) { return *members[i]; }
  SmartOutbound::MemberState& st(size_t i) { return smart->mutableStates()[i]; }

  std::unique_ptr<EventLoop> loop;
  std::vector<std::unique_ptr<Member>> members;
  OutboundIndex index;
  std::unique_ptr<SmartOutbound> smart;
};

TEST(SmartScore, PenaltyStalenessFactorsAndRanking) {
  Group g(3);
  const uint64_t now = monotonicMs() + 10000000;
  // Unmeasured members score 0 and the earlier one wins ties.
  EXPECT_EQ(g.smart->bestIndex(), 0u);
  EXPECT_EQ(g.smart->rankMembers(), (std::vector<uint64_t>{0, 1, 2}));
  g.st(0) = {.ewma = 100, .lastSuccess = now - 600000, .attempts = 1};
  EXPECT_DOUBLE_EQ(g.smart->score(0, now), 100.0);
  EXPECT_DOUBLE_EQ(g.smart->score(0, now + 360000), 120.0);  // 16 minutes: stale
  g.st(1) = {.fails = 3, .lastFail = now, .attempts = 3, .failures = 3};
  EXPECT_DOUBLE_EQ(g.smart->score(1, now), 80000.0);
  EXPECT_DOUBLE_EQ(g.smart->penalty(1, now + 60000), 4.5);
  EXPECT_DOUBLE_EQ(g.smart->penalty(1, now + 120000), 2.75);
  g.st(1).fails = 10;
  EXPECT_DOUBLE_EQ(g.smart->penalty(1, now), 64.0);
  // Priorities multiply by substring, byte-exact.
  Group p(0, {});
  OutboundIndex idx;
  Member a("hk-premium-01", nullptr), b("HK-02", nullptr);
  idx[a.name_] = &a;
  idx[b.name_] = &b;
  SmartOutbound s("P", {"hk-premium-01", "HK-02"});
  s.buildMembers(idx);
  s.startProfiling(*p.loop, {.policyPriority = {{"hk", 0.5}, {"premium", 0.8}}});
  EXPECT_DOUBLE_EQ(s.states()[0].factor, 0.4);
  EXPECT_DOUBLE_EQ(s.states()[1].factor, 1.0);
}

TEST(SmartScore, RecordSuccessClampsAndPooledSuccessOnlyCounts) {
  Group g(1);
  g.smart->recordSuccess(0, 0, true);
  EXPECT_EQ(g.st(0).ewma, 500u);
  EXPECT_EQ(g.st(0).attempts, 1u);
  EXPECT_EQ(g.st(0).lastSuccess, 0u);
  g.st(0) = {};
  g.smart->recordSuccess(0, 80000, false);
  EXPECT_EQ(g.st(0).ewma, 60000u);
  g.st(0) = {};
  g.smart->recordSuccess(0, 0, false);
  EXPECT_EQ(g.st(0).ewma, 1u);
  g.smart->recordSuccess(0, 101, false);
  EXPECT_EQ(g.st(0).ewma, 31u);  // 0.7 x 1 + 0.3 x 101
  g.smart->recordFailure(0);
  g.smart->recordFailure(7);  // out of range: ignored
  EXPECT_EQ(g.st(0).fails, 1u);
  EXPECT_EQ(g.st(0).failures, 1u);
  EXPECT_EQ(g.st(0).attempts, 3u);
}

TEST(SmartSticky, PenaltyAndScoreLimitsAndLruEviction) {
  Group g(2);
  const uint64_t now = monotonicMs();
  g.smart->stickyRemember("h", 1);
  g.st(0) = {.ewma = 100, .lastSuccess = now, .attempts = 1};
  g.st(1) = {.ewma = 250, .lastSuccess = now, .attempts = 1};
  EXPECT_FALSE(g.smart->stickyLookup("h"));  // 250 > 2 x 100
  g.st(1).ewma = 200;
  EXPECT_EQ(g.smart->stickyLookup("h"), 1u);
  g.st(1) = {.ewma = 50, .fails = 1, .lastFail = now, .lastSuccess = now, .attempts = 2};
  g.st(1).fails = 2;  // penalty 4 right after the failure
  EXPECT_FALSE(g.smart->stickyLookup("h"));
  EXPECT_EQ(g.smart->stickyCount(), 1u);  // the entry survives
  g.st(1).lastFail = now - 120000;        // decayed to 1.75
  EXPECT_EQ(g.smart->stickyLookup("h"), 1u);
  g.smart->stickyFail("h", 0);  // another member: nothing
  g.smart->stickyFail("h", 1);
  EXPECT_EQ(g.smart->stickyCount(), 1u);
  g.smart->stickyFail("h", 1);
  EXPECT_EQ(g.smart->stickyCount(), 0u);

  for (size_t i = 0; i < SmartOutbound::kMaxSticky; ++i) g.smart->stickyRemember("k" + std::to_string(i), 0);
  EXPECT_TRUE(g.smart->stickyLookup("k0"));  // now the most recent
  g.smart->stickyRemember("new", 0);         // evicts k1
  EXPECT_EQ(g.smart->stickyCount(), SmartOutbound::kMaxSticky);
  EXPECT_TRUE(g.smart->stickyLookup("k0"));
  EXPECT_FALSE(g.smart->stickyLookup("k1"));
}

TEST(SmartProfile, SaveRestoreAgeLimitAndBadLines) {
  Group g(3, {"m0", "m1", "m2", "m0"});
  ASSERT_EQ(g.smart->memberNames().size(), 4u);
  g.smart->recordSuccess(0, 120, false);
  g.smart->recordFailure(1);
  g.smart->mutableStates()[3] = {.ewma = 77, .attempts = 2};
  SmartOutbound::Profile saved = g.smart->saveProfile();
  EXPECT_EQ(saved.size(), 3u);  // m0 (later occurrence wins), m1, _savedAt
  EXPECT_EQ(saved["m0"], "77,0,2,0,-1,-1");
  EXPECT_EQ(saved["m1"].substr(0, 8), "0,1,1,1,");

  struct Case {
    const char* line;
    bool applied;
  } cases[] = {{"120,0,5,0,30000,-1", true}, {"0,0,5,0,-1,-1", false},     {"120,0,5,0,30000", false},
               {"120,0,5,0,30000,-1,", false}, {"120, 0,5,0,1,1", false}, {"-1,0,5,0,1,1", false},
               {"99999999,99,5,0,1,1", true},  {"1,0,5,0,1,99999999999999999999", false}};
  for (const Case& c : cases) {
    Group r(1);
    const int64_t savedAt = wallClockMs() - 1000;
    EXPECT_EQ(r.smart->restoreProfile({{"m0", c.line}, {"_savedAt", std::to_string(savedAt)}}), c.applied ? 1u : 0u)
        << c.line;
    if (!c.applied) {
      EXPECT_EQ(r.st(0).attempts, 0u);
      continue;
    }
    if (c.line[0] == '1') {
      EXPECT_EQ(r.st(0).ewma, 120u);
      EXPECT_EQ(r.st(0).attempts, 5u);
      EXPECT_EQ(r.st(0).lastFail, 0u);
      const uint64_t ago = monotonicMs() - r.st(0).lastSuccess;
      EXPECT_GE(ago, 31000u);
      EXPECT_LT(ago, 33000u);
    } else {
      EXPECT_EQ(r.st(0).ewma, 60000u);
      EXPECT_EQ(r.st(0).fails, 64u);
    }
  }
  LogCapture log;
  Group five(1), six(1), future(1), live(1);
  const int64_t now = wallClockMs();
  EXPECT_EQ(five.smart->restoreProfile({{"m0", "5,0,1,0,0,0"}, {"_savedAt", std::to_string(now - 5 * 3600000)}}), 1u);
  EXPECT_TRUE(log.has("[Proxy Group] 'G' restored profile for 1 members (saved 18000 s ago)"));
  EXPECT_EQ(six.smart->restoreProfile({{"m0", "5,0,1,0,0,0"}, {"_savedAt", std::to_string(now - 21600001 - 50)}}),
            0u);
  EXPECT_TRUE(log.has("[Proxy Group] 'G' profile is 360 minutes old, exceeds limit, discarding entirely"));
  EXPECT_EQ(future.smart->restoreProfile({{"m0", "5,0,1,0,0,0"}, {"_savedAt", std::to_string(now + 60000)}}), 0u);
  live.st(0).attempts = 1;
  EXPECT_EQ(live.smart->restoreProfile({{"m0", "5,0,9,0,0,0"}, {"_savedAt", std::to_string(now)}}), 0u);
  EXPECT_EQ(live.st(0).attempts, 1u);
}

// Saved ages come back as ages whatever the clock read at start: quor
// usually starts with the machine, when the clock is younger than them.
TEST(SmartProfile, RestoredAgesStayAgesRightAfterBoot) {
  struct Case {
    const char* line;
    double staleness;
    bool penalised;  // penalty still above 1.01
    int64_t savedOkAge;
  } cases[] = {
      {"100,0,4,0,1200000,-1", 1.2, false, 1201000},       // success 20 minutes before the save: stale
      {"100,3,9,3,60000,1800000", 1.0, false, 61000},      // failure 30 minutes before: decayed
      {"100,1,5,1,-1,0", 1.2, true, -1},                   // failure at the save: still penalised
      {"100,2,5,2,999999999999999,999999999999999", 1.2, false, -2},  // older than any clock reading
  };
  const int64_t savedAt = wallClockMs() - 1000;
  for (const Case& c : cases) {
    Group g(1);
    ASSERT_EQ(g.smart->restoreProfile({{"m0", c.line}, {"_savedAt", std::to_string(savedAt)}}), 1u) << c.line;
    const auto row = g.smart->memberStats().at(0);
    EXPECT_DOUBLE_EQ(row.staleness, c.staleness) << c.line;
    EXPECT_EQ(row.penalty > 1.01, c.penalised) << c.line << " penalty " << row.penalty;
    int64_t v[6] = {};
    const std::string again = g.smart->saveProfile().at("m0");
    ASSERT_EQ(std::sscanf(again.c_str(), "%ld,%ld,%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6);
    if (c.savedOkAge == -2) {
      EXPECT_GT(v[4], int64_t(SmartOutbound::kStaleMs)) << again;
    } else if (c.savedOkAge < 0) {
      EXPECT_EQ(v[4], -1) << again;
    } else {
      EXPECT_GE(v[4], c.savedOkAge) << again;
      EXPECT_LT(v[4], c.savedOkAge + 5000) << again;
    }
  }
}

TEST(SmartDial, SlowPrimaryIsRacedAndTheWinnerBecomesSticky) {
  setLogLevel(LogLevel::Debug);
  LogCapture log;
  Group g(3);
  g.start();
  g.m(0).never = true;  // a black hole
  g.m(1).delayMs = 50;
  const uint64_t t0 = monotonicMs();
  auto r = g.dial();
  ASSERT_TRUE(r);
  EXPECT_GE(monotonicMs() - t0, SmartOutbound::kMinRaceDelayMs);
  EXPECT_TRUE(dynamic_cast<VerifyStream*>(r.value().get()));
  EXPECT_TRUE(log.has("[Proxy Group] 'G' -> 'm0'(best score, score=0) target example.test:80"));
  EXPECT_TRUE(log.has("[Proxy Group] 'G' primary dial slow, racing against 'm1'"));
  EXPECT_TRUE(log.has("[Proxy Group] 'G' race: 'm1' connected before primary 'm0'"));
  EXPECT_EQ(g.m(2).dials, 0);
  EXPECT_GE(g.st(0).ewma, SmartOutbound::kMinRaceDelayMs);  // the loser took at least this long
  EXPECT_EQ(g.smart->stickyCount(), 1u);
  // The next dial of that host goes straight to m1.
  g.m(1).delayMs = -1;
  ASSERT_TRUE(g.dial());
  EXPECT_TRUE(log.has("[Proxy Group] 'G' -> 'm1'(sticky hit"));
  EXPECT_EQ(g.m(0).dials, 1);
  setLogLevel(LogLevel::Info);
}

TEST(SmartDial, FailuresFallBackAtOnceUpToThreeAttempts) {
  LogCapture log;
  Group g(4);
  g.start();
  for (int i = 0; i < 4; ++i) g.m(i).error = Error::Io;
  g.m(3).error = Error::Ok;
  auto r = g.dial();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Io);
  EXPECT_EQ(g.m(0).dials + g.m(1).dials + g.m(2).dials, 3);
  EXPECT_EQ(g.m(3).dials, 0);  // a fourth member is never tried
  EXPECT_TRUE(log.has("[Proxy Group] 'G' member 'm0' dial failed: "));
  // m3 is now the best (never failed) and goes first.
  g.m(0).error = Error::Ok;
  ASSERT_TRUE(g.dial("other.test"));
  EXPECT_EQ(g.m(3).dials, 1);
  // Primary fails after a while: the next starts at once, the fallback line names the error.
  Group f(2);
  f.start();
  f.m(0).delayMs = 100;
  f.m(0).error = Error::Timeout;
  const uint64_t t0 = monotonicMs();
  ASSERT_TRUE(f.dial());
  EXPECT_LT(monotonicMs() - t0, 1500u);
  EXPECT_TRUE(log.has("member 'm0' dial failed: " + std::string(errorName(Error::Timeout))));
  EXPECT_EQ(f.smart->stickyCount(), 1u);
  // No member: Route, inside the call.
  Group none(0);
  EXPECT_EQ(none.dial().error(), Error::Route);
}

// The path names the member that carried the connection, which need not be
// the best one: a reload's reclaim keeps exactly what live connections name.
TEST(SmartDial, TracedPathNamesTheCarryingMember) {
  struct Case {
    const char* name;
    bool sticky, primaryFails, single;
    std::vector<std::string> want;
  } cases[] = {
      {"best", false, false, false, {"m0"}},
      {"sticky hit", true, false, false, {"m1", "inner"}},
      {"fallback", false, true, false, {"m1", "inner"}},
      {"single point", false, false, true, {"m0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g(2);
    g.start();
    g.m(1).inner = "inner";
    const uint64_t now = monotonicMs();
    g.st(0) = {.ewma = 10, .lastSuccess = now, .attempts = 1};
    g.st(1) = {.ewma = 15, .lastSuccess = now, .attempts = 1};  // close enough to stay sticky
    g.smart->singlePoint = c.single;
    if (c.sticky) g.smart->stickyRemember(SmartOutbound::stickyKey(Endpoint::fromHost("example.test", 80)), 1);
    if (c.primaryFails) g.m(0).error = Error::Io;
    std::vector<std::string> path;
    ASSERT_TRUE(g.dial("example.test", 10000, &path));
    EXPECT_EQ(path, c.want);
    if (c.sticky) EXPECT_EQ(g.smart->bestMemberName(), "m0");
  }
}

TEST(SmartDial, SinglePointDialsOnlyTheBest) {
  Group g(2);
  g.start();
  g.smart->singlePoint = true;
  g.m(0).error = Error::Io;
  EXPECT_EQ(g.dial().error(), Error::Io);
  EXPECT_EQ(g.m(1).dials, 0);
  EXPECT_EQ(g.smart->stickyCount(), 0u);
  EXPECT_EQ(g.st(0).fails, 1u);
}

TEST(SmartDial, DyingGroupAnswersAPendingRaceWithClosedOnce) {
  Group g(2);
  g.start();
  g.m(0).never = true;
  g.m(1).never = true;
  int calls = 0;
  Error got = Error::Ok;
  g.smart->dial(Endpoint::fromHost("x.test", 80), [&](Result<StreamPtr> r) {
    ++calls;
    got = r.error();
  });
  g.smart.reset();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, Error::Closed);
  // The late member result finds the group gone and changes nothing.
  for (auto& done : g.m(0).held)
    done(StreamPtr(std::make_unique<MemoryStream>(std::make_shared<MemoryStream::Wire>())));
  EXPECT_EQ(calls, 1);
  uint64_t t = g.loop->addTimer(50, [&] { g.loop->stop(); });
  g.loop->run();
  (void)t;
}

TEST(SmartVerify, ResetBeforeFirstByteCountsAsFailureAndTakesTheSuccessBack) {
  LogCapture log;
  Group g(2);
  g.start();
  g.m(0).delayMs = 20;
  g.m(0).failBeforeByte = Error::Io;
  auto r = g.dial();
  ASSERT_TRUE(r);
  EXPECT_NE(g.st(0).lastSuccess, 0u);
  char buf[16];
  EXPECT_EQ(r.value()->read(buf, sizeof buf).error, Error::Io);
  EXPECT_EQ(g.st(0).fails, 1u);
  EXPECT_EQ(g.st(0).lastSuccess, 0u);
  EXPECT_EQ(g.smart->stickyCount(), 1u);  // one failure of its member: the entry stays
  EXPECT_TRUE(log.has("[Proxy Group] 'G' member 'm0' dialed OK but failed before first byte: "));
  EXPECT_EQ(g.smart->bestMemberName(), "m1");
  // A clean end or a pooled success before the reset.
  Group e(1);
  e.start();
  auto wire = std::make_shared<MemoryStream::Wire>();
  wire->eof = true;
  VerifyStream v(std::make_unique<MemoryStream>(wire), [](Error) { ADD_FAILURE() << "eof is not a failure"; });
  EXPECT_EQ(v.read(buf, sizeof buf).error, Error::Eof);
  EXPECT_TRUE(v.settled());
  e.m(0).failBeforeByte = Error::Io;
  auto pooled = e.dial();
  ASSERT_TRUE(pooled);
  EXPECT_EQ(e.st(0).lastSuccess, 0u);
  pooled.value()->read(buf, sizeof buf);
  EXPECT_EQ(e.st(0).fails, 1u);
  EXPECT_EQ(e.st(0).attempts, 1u);
}

TEST(SmartTestMembers, BoundsTestsInFlight) {
  Group g(40);
  std::vector<std::function<void(int32_t)>> running;
  size_t peak = 0;
  std::vector<std::pair<std::string, int32_t>> result;
  int progress = 0;
  g.smart->testMembers(
      [&](const std::string&, std::function<void(int32_t)> cb) {
        running.push_back(std::move(cb));
        peak = std::max(peak, running.size());
      },
      [&](const std::string&, int32_t) { ++progress; }, [&](auto r) { result = std::move(r); });
  EXPECT_EQ(running.size(), SmartOutbound::kMaxProbesInFlight);
  int n = 0;
  while (!running.empty()) {
    auto cb = std::move(running.front());
    running.erase(running.begin());
    cb(n++ % 2 ? 10 : -5);
  }
  EXPECT_EQ(peak, SmartOutbound::kMaxProbesInFlight);
  EXPECT_EQ(progress, 40);
  ASSERT_EQ(result.size(), 40u);
  EXPECT_EQ(result[0].first, "m0");
}

}  // namespace
}  // namespace quor
