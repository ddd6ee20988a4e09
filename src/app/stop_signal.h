// Cooperative stop: SIGINT and SIGTERM only set a flag that a loop timer polls.
#pragma once

#include <atomic>
#include <functional>

namespace quor {
class EventLoop;
}

namespace quor::app {

extern std::atomic<int> stopRequested;

void onStopSignal(int sig);
void installStopHandlers();

// Polls stopRequested every 200 ms on the loop; on a set flag logs
// "exit signal received, cleaning up..." and stops the loop. Call start()
// before EventLoop::run: a request that arrives before the loop runs is seen
// by the first poll inside the loop.
class StopPoll {
 public:
  explicit StopPoll(EventLoop& loop) : loop_(loop) {}
  void start();

 private:
  void poll();
  EventLoop& loop_;
};

}  // namespace quor::app
