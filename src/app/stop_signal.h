// Cooperative stop: SIGINT and SIGTERM only set a flag (and wake the loop),
// and the loop checks the flag. SIGPIPE is ignored for the whole run.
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
// A write into a closed pipe or socket (stdout read by a front end that
// went away, a helper that exited) fails with EPIPE instead of ending the
// process without its shutdown. Called first thing at start.
void ignoreBrokenPipes();
// Installs onStopSignal for SIGINT and SIGTERM.
void installStopHandlers();

// Checks stopRequested whenever the handler wakes the loop through a pipe
// (an idle process then sleeps until a timer is due), or every 200 ms when
// no pipe can be had. On a set flag logs "exit signal received, cleaning
// up..." and stops the loop, arming nothing more. start() checks once at
// once, before EventLoop::run.
class StopPoll {
 public:
  static constexpr uint32_t kIntervalMs = 200;

  explicit StopPoll(EventLoop& loop) : loop_(loop) {}
  ~StopPoll();
  StopPoll(const StopPoll&) = delete;
  StopPoll& operator=(const StopPoll&) = delete;

  void start();
  // True while a signal wakes the loop (no periodic poll).
  bool woken() const { return wakeRead_ >= 0; }

 private:
  // Watch and unwatch the process's wake pipe.
  bool openWakePipe();
  void closeWakePipe();
  void poll(bool loopRunning);

  EventLoop& loop_;
  uint64_t timer_ = 0;
  int wakeRead_ = -1;
};

}  // namespace quor::app
