#include "app/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "core/log.h"
#include "app/app_test_util.h"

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
    uint64_t start = monotonicMs();
    loop->addTimer(50, [sig] { raise(sig); });  // the process survives it
    EXPECT_TRUE(runUntilStopped(3000)) << sig;
    // Stopped by the signal, not at once; the loop's clock may read a
    // millisecond or so behind this one.
    EXPECT_GE(monotonicMs() - start, 40u);
    EXPECT_EQ(stopRequested.load(), 1);
    EXPECT_EQ(lines.count, 1);
    // The poll armed nothing more: a later run is not stopped by it.
    EXPECT_FALSE(runUntilStopped(500));
    EXPECT_EQ(lines.count, 1);
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

// Counts the timers armed through it; everything else goes to the real loop.
class CountingLoop final : public EventLoop {
 public:
  explicit CountingLoop(EventLoop& inner) : inner_(inner) {}
  Error watch(Socket s, uint32_t interest, IoCallback cb) override { return inner_.watch(s, interest, std::move(cb)); }
  Error modify(Socket s, uint32_t interest) override { return inner_.modify(s, interest); }
  Error unwatch(Socket s) override { return inner_.unwatch(s); }
  uint64_t addTimer(uint32_t delayMs, Task task) override {
    ++timers;
    return inner_.addTimer(delayMs, std::move(task));
  }
  void cancelTimer(uint64_t id) override { inner_.cancelTimer(id); }
  void post(Task task) override { inner_.post(std::move(task)); }
  void run() override { inner_.run(); }
  void stop() override { inner_.stop(); }
  int timers = 0;

 private:
  EventLoop& inner_;
};

TEST_F(StopPollTest, AnIdleLoopSleepsUntilASignalFromAnotherThreadWakesIt) {
  StopLines lines;
  CountingLoop counting(*loop);
  StopPoll poll(counting);
  poll.start();
  ASSERT_TRUE(poll.woken());
  EXPECT_FALSE(runUntilStopped(700));
  EXPECT_EQ(counting.timers, 0) << "the stop check armed a timer while idle";
  // The handler may run on any thread; the loop wakes without polling.
  std::thread([] { onStopSignal(SIGTERM); }).join();
  EXPECT_TRUE(runUntilStopped(5000));
  EXPECT_EQ(lines.count, 1);
}

TEST_F(StopPollTest, WithoutAWakeUpTheFlagIsPolledEvery200Ms) {
  test::ManualLoop manual;  // refuses to watch any file
  StopPoll poll(manual);
  poll.start();
  EXPECT_FALSE(poll.woken());
  ASSERT_EQ(manual.delays, std::vector<uint32_t>{200});
  manual.fire();
  EXPECT_FALSE(manual.stopped);
  stopRequested.store(1);
  manual.fire();
  EXPECT_TRUE(manual.stopped);
  EXPECT_EQ(manual.delays.size(), 2u) << "the poll re-armed after stopping";
}

}  // namespace
}  // namespace quor::app
