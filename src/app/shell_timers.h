// The shell's periodic jobs, armed in their fixed order at the end of
// start-up. A job without work (its component is not part of this build)
// is not armed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/periodic_job.h"

namespace quor::app {

struct ShellTimerJobs {
  std::function<void()> reclaim;      // retired outbounds and groups, 10000 ms
  std::function<void()> fakeIpSave;   // 10000 ms, first run at once
  std::function<void()> selections;   // 60000 ms
  std::function<void()> connTick;     // 1000 ms
  std::function<void()> byteFlush;    // 60000 ms
  std::function<void()> trafficSave;  // 300000 ms
  std::function<void()> dueCheck;     // subscriptions and rule sets, 60000 ms
};

class ShellTimers {
 public:
  static constexpr uint32_t kReclaimMs = 10000;
  static constexpr uint32_t kFakeIpSaveMs = 10000;
  static constexpr uint32_t kSelectionsMs = 60000;
  static constexpr uint32_t kConnTickMs = 1000;
  static constexpr uint32_t kByteFlushMs = 60000;
  static constexpr uint32_t kTrafficSaveMs = 300000;
  static constexpr uint32_t kDueCheckMs = 60000;

  explicit ShellTimers(EventLoop& loop) : loop_(loop) {}

  // Reclaim, then the stop handlers and the stop poll (both given by the
  // caller), then the fake-IP save, selections, tick, flush, traffic save
  // and due check.
  void start(ShellTimerJobs jobs, const std::function<void()>& installStopHandlers,
             const std::function<void()>& startStopPoll);

 private:
  PeriodicJob* add(uint32_t intervalMs, std::function<void()> work);

  EventLoop& loop_;
  std::vector<std::unique_ptr<PeriodicJob>> jobs_;
};

}  // namespace quor::app
