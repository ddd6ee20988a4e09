// Cooperative stop: SIGINT and SIGTERM only set a flag that a loop timer polls.
#pragma once

#include <atomic>

namespace quor {
class EventLoop;
}

namespace quor::app {

// 0 or 1; written by the signal handler, read by the poll.
extern std::atomic<int> stopRequested;
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a signal-safe flag");

void onStopSignal(int sig);
// Installs onStopSignal for SIGINT and SIGTERM.
void installStopHandlers();

// Polls stopRequested every 200 ms on the loop; on a set flag logs
// "exit signal received, cleaning up..." and stops the loop, arming nothing
// more. start() polls once at once, before EventLoop::run.
class StopPoll {
 public:
  static constexpr uint32_t kIntervalMs = 200;

  explicit StopPoll(EventLoop& loop) : loop_(loop) {}
  ~StopPoll();
  StopPoll(const StopPoll&) = delete;
  StopPoll& operator=(const StopPoll&) = delete;

  void start();

 private:
  void poll(bool loopRunning);

  EventLoop& loop_;
  uint64_t timer_ = 0;
};

}  // namespace quor::app
