#include "app/stop_signal.h"

#include <signal.h>

#include "core/event_loop.h"
#include "core/log.h"

namespace quor::app {

std::atomic<int> stopRequested{0};

void onStopSignal(int) { stopRequested.store(1); }

void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

StopPoll::~StopPoll() {
  if (timer_) loop_.cancelTimer(timer_);
}

void StopPoll::start() { poll(false); }

void StopPoll::poll(bool loopRunning) {
  timer_ = 0;
  if (stopRequested.load() != 0) {
    logInfo("exit signal received, cleaning up...");
    loop_.stop();
    // A stop before EventLoop::run is forgotten; stop again from the first
    // turn, or the process could only be ended by SIGKILL.
    if (!loopRunning) timer_ = loop_.addTimer(0, [this] {
      timer_ = 0;
      loop_.stop();
    });
    return;
  }
  timer_ = loop_.addTimer(kIntervalMs, [this] { poll(true); });
}

}  // namespace quor::app
