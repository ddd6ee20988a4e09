#include "app/sleep_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_test_util.h"

namespace quor::app {
namespace {

using quor::test::ManualLoop;

struct SleepFixture {
  ManualLoop loop;
  uint64_t conns = 100;
  std::vector<std::string> calls;
  SleepDetector detector{loop, false, hooks()};

  SleepHooks hooks() {
    SleepHooks h;
    h.setIconsAsleep = [this](bool a) { calls.push_back(a ? "icons-off" : "icons-on"); };
    h.pauseGroups = [this] { calls.push_back("pause"); };
    h.resumeGroups = [this] { calls.push_back("resume"); };
    h.closePooledSessions = [this] { calls.push_back("close-pools"); };
    h.autoGroupCount = [] { return size_t{3}; };
    h.connectionCount = [this] { return conns; };
    return h;
  }
  // Fires only the 2000 ms detector samples, as the real loop would in turn.
  void sample(uint64_t newConns) {
    conns += newConns;
    loop.fire();
  }
};

TEST(SleepDetector, EnterPausesAndClosesPoolsOnALaterTurn) {
  SleepFixture f;
  f.detector.enterSleep();
  EXPECT_TRUE(f.detector.asleep());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"icons-off", "pause"}));
  EXPECT_EQ(f.loop.delays, (std::vector<uint32_t>{0, 2000}));
  f.loop.fire();
  EXPECT_EQ(f.calls.back(), "close-pools");
}

TEST(SleepDetector, EightNewConnectionsWithinTenSecondsWake) {
  SleepFixture f;
  f.detector.enterSleep();
  f.loop.fire();  // pools and first sample (no new connections)
  f.sample(3);
  f.sample(3);
  EXPECT_TRUE(f.detector.asleep());
  f.sample(2);  // 8 since the oldest kept sample
  EXPECT_FALSE(f.detector.asleep());
  EXPECT_EQ(f.calls.back(), "resume");
  EXPECT_TRUE(f.loop.queued.empty());  // the chain ended
}

TEST(SleepDetector, SevenSpreadOverAnyTenSecondsKeepThePause) {
  SleepFixture f;
  f.detector.enterSleep();
  f.loop.fire();
  f.sample(7);
  for (int i = 0; i < 5; ++i) f.sample(0);  // the burst leaves the window
  for (int i = 0; i < 10; ++i) f.sample(i % 5 == 4 ? 3 : 1);  // 7 per five samples
  EXPECT_TRUE(f.detector.asleep());
  EXPECT_EQ(f.loop.queued.size(), 1u);  // exactly one chain still sampling
}

TEST(SleepDetector, RepeatedReportsKeepOneChainAndANewSleepEndsTheOld) {
  SleepFixture f;
  f.detector.enterSleep();
  f.detector.enterSleep();
  EXPECT_EQ(f.loop.queued.size(), 2u);  // pool task and one detector
  f.detector.leaveSleep();
  f.detector.leaveSleep();
  EXPECT_EQ(f.calls, (std::vector<std::string>{"icons-off", "pause", "icons-on", "resume"}));
  f.detector.enterSleep();
  f.loop.fire();  // the old chain sees a new epoch and ends; the new one re-arms
  EXPECT_EQ(f.loop.queued.size(), 1u);
  EXPECT_EQ(f.loop.queued[0].delayMs, 2000u);
}

TEST(SleepDetector, StartPausedHoldsUntilTheFirstWake) {
  ManualLoop loop;
  uint64_t conns = 0;
  SleepHooks h;
  h.connectionCount = [&] { return conns; };
  SleepDetector d(loop, true, h);
  d.startPaused();
  EXPECT_TRUE(d.asleep());
  EXPECT_TRUE(d.startPausedHold());
  EXPECT_EQ(loop.delays, (std::vector<uint32_t>{2000}));
  conns = 9;
  loop.fire();
  EXPECT_FALSE(d.asleep());
  EXPECT_FALSE(d.startPausedHold());
}

}  // namespace
}  // namespace quor::app
