#include "app/shell_timers.h"

namespace quor::app {

PeriodicJob* ShellTimers::add(uint32_t intervalMs, std::function<void()> work) {
  if (!work) return nullptr;
  jobs_.push_back(std::make_unique<PeriodicJob>(loop_, intervalMs, std::move(work)));
  return jobs_.back().get();
}

void ShellTimers::start(ShellTimerJobs jobs, const std::function<void()>& installStopHandlers,
                        const std::function<void()>& startStopPoll) {
  if (auto* j = add(kReclaimMs, std::move(jobs.reclaim))) j->arm();
  if (installStopHandlers) installStopHandlers();
  if (startStopPoll) startStopPoll();
  if (auto* j = add(kFakeIpSaveMs, std::move(jobs.fakeIpSave))) j->runNow();
  if (auto* j = add(kSelectionsMs, std::move(jobs.selections))) j->arm();
  if (auto* j = add(kConnTickMs, std::move(jobs.connTick))) j->arm();
  if (auto* j = add(kByteFlushMs, std::move(jobs.byteFlush))) j->arm();
  if (auto* j = add(kTrafficSaveMs, std::move(jobs.trafficSave))) j->arm();
  if (auto* j = add(kDueCheckMs, std::move(jobs.dueCheck))) j->arm();
}

}  // namespace quor::app
