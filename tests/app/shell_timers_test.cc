#include "app/shell_timers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_test_util.h"
#include "core/event_loop.h"

namespace quor::app {
namespace {

using quor::test::ManualLoop;

TEST(ShellTimers, ArmsInTheFixedOrderAndRunsOnlyTheImmediateJobs) {
  ManualLoop loop;
  std::vector<std::string> ran;
  auto job = [&](const char* name) { return [&ran, name] { ran.push_back(name); }; };
  ShellTimerJobs jobs;
  jobs.reclaim = job("reclaim");
  jobs.fakeIpSave = job("fakeip");
  jobs.selections = job("selections");
  jobs.connTick = job("tick");
  jobs.byteFlush = job("flush");
  jobs.trafficSave = job("traffic");
  jobs.dueCheck = job("due");
  ShellTimers timers(loop);
  timers.start(std::move(jobs), job("signals"), [&] {
    ran.push_back("stop-poll");
    loop.addTimer(200, [] {});
  });
  // Reclaim and due check only arm at start; the fake-IP save runs at once.
  EXPECT_EQ(ran, (std::vector<std::string>{"signals", "stop-poll", "fakeip"}));
  EXPECT_EQ(loop.delays, (std::vector<uint32_t>{10000, 200, 10000, 60000, 1000, 60000, 300000, 60000}));

  ran.clear();
  loop.delays.clear();
  loop.fire();
  EXPECT_EQ(ran, (std::vector<std::string>{"reclaim", "fakeip", "selections", "tick", "flush", "traffic", "due"}));
  // Every job armed its next run with its own interval.
  EXPECT_EQ(loop.delays, (std::vector<uint32_t>{10000, 10000, 60000, 1000, 60000, 300000, 60000}));
}

TEST(ShellTimers, JobsWithoutWorkAreNotArmed) {
  ManualLoop loop;
  int ticks = 0;
  ShellTimerJobs jobs;
  jobs.connTick = [&] { ++ticks; };
  ShellTimers timers(loop);
  timers.start(std::move(jobs), nullptr, nullptr);
  EXPECT_EQ(loop.delays, (std::vector<uint32_t>{1000}));
  loop.fire();
  loop.fire();
  EXPECT_EQ(ticks, 2);
}

// On the real loop: a job re-arms after its work; one that throws is dropped
// while the loop and the other jobs keep running.
TEST(PeriodicJob, RearmsOnTheRealLoopAndAThrowingJobEnds) {
  auto loop = createEventLoop();
  ASSERT_NE(loop, nullptr);
  int runs = 0, throws = 0;
  PeriodicJob counter(*loop, 5, [&] {
    if (++runs == 4) loop->stop();
  });
  PeriodicJob thrower(*loop, 1, [&] {
    ++throws;
    throw std::runtime_error("boom");
  });
  counter.arm();
  thrower.arm();
  loop->run();
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(throws, 1);
}

}  // namespace
}  // namespace quor::app
