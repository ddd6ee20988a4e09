#include "app/periodic_job.h"

#include "core/event_loop.h"

namespace quor::app {

PeriodicJob::PeriodicJob(EventLoop& loop, uint32_t intervalMs, std::function<void()> work)
    : loop_(loop), intervalMs_(intervalMs), work_(std::move(work)) {}

void PeriodicJob::runNow() {
  if (work_) work_();
  arm();
}

// Timer ids are not kept: the job lives as long as the loop runs.
void PeriodicJob::arm() {
  loop_.addTimer(intervalMs_, [this] { runNow(); });
}

}  // namespace quor::app
