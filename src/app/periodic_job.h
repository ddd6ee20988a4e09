// A periodic job on the loop: one-shot timers that the job re-arms after its
// work, so the next run is one interval after the end of the last one. A
// job whose work throws is not re-armed (the loop logs and drops it).
#pragma once

#include <cstdint>
#include <functional>

namespace quor {
class EventLoop;
}

namespace quor::app {

class PeriodicJob {
 public:
  PeriodicJob(EventLoop& loop, uint32_t intervalMs, std::function<void()> work);
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  void runNow();  // the work now, then the next run after the interval
  void arm();     // only the next run after the interval
  uint32_t intervalMs() const { return intervalMs_; }

 private:
  EventLoop& loop_;
  uint32_t intervalMs_;
  std::function<void()> work_;
};

}  // namespace quor::app
