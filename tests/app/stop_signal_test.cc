#include "app/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/log.h"

namespace quor::app {
namespace {

struct StopLines {
  std::mutex mu;
  int count = 0;
  StopLines() {
    setLogTap([this](LogLevel, std::string_view text) {
      if (text.find("exit signal received, cleaning up...") == std::string_view::npos) return;
      std::lock_guard<std::mutex> g(mu);
      ++count;
    });
  }
  ~StopLines() { setLogTap({}); }
};

class StopPollTest : public ::testing::Test {
 protected:
  void SetUp() override { stopRequested.store(0); }
  void TearDown() override { stopRequested.store(0); }
  // Runs the loop; true when something other than the guard stopped it.
  bool runUntilStopped(uint32_t guardMs) {
    bool guardFired = false;
    uint64_t guard = loop->addTimer(guardMs, [&] {
      guardFired = true;
      loop->stop();
    });
    loop->run();
    loop->cancelTimer(guard);
    return !guardFired;
  }
  std::unique_ptr<EventLoop> loop = createEventLoop();
};

TEST_F(StopPollTest, ARequestBeforeTheLoopRunsStillStopsIt) {
  StopLines lines;
  stopRequested.store(1);
  StopPoll poll(*loop);
  poll.start();  // before run: a bare stop() here would be forgotten
  EXPECT_TRUE(runUntilStopped(2000)) << "only the guard ended the run";
  EXPECT_EQ(lines.count, 1);
}

TEST_F(StopPollTest, SignalsSetTheFlagAndThePollStopsTheLoopOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    StopLines lines;
    stopRequested.store(0);
    installStopHandlers();
    StopPoll poll(*loop);
    poll.start();
    loop->addTimer(50, [sig] { raise(sig); });  // the process survives it
    uint64_t start = monotonicMs();
    EXPECT_TRUE(runUntilStopped(3000)) << sig;
    EXPECT_GE(monotonicMs() - start, 50u);
    EXPECT_EQ(stopRequested.load(), 1);
    EXPECT_EQ(lines.count, 1);
    // The poll armed nothing more: a later run is not stopped by it.
    EXPECT_FALSE(runUntilStopped(500));
    EXPECT_EQ(lines.count, 1);
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

TEST_F(StopPollTest, WithoutARequestThePollKeepsPolling) {
  StopLines lines;
  StopPoll poll(*loop);
  poll.start();
  EXPECT_FALSE(runUntilStopped(700));  // three or more polls came and went
  stopRequested.store(1);
  EXPECT_TRUE(runUntilStopped(1000));
  EXPECT_EQ(lines.count, 1);
}

}  // namespace
}  // namespace quor::app
