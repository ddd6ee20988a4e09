#include "core/memory_trimmer.h"

#include <algorithm>

#include "core/log.h"
#include "core/process_memory.h"

namespace quor {

FreeMemoryTrimmer::FreeMemoryTrimmer(EventLoop* loop, uint32_t intervalMs, uint64_t slackBytes)
    : loop_(loop), intervalMs_(intervalMs), slack_(slackBytes) {
  arm();
}

FreeMemoryTrimmer::~FreeMemoryTrimmer() {
  if (loop_ && timer_) loop_->cancelTimer(timer_);
}

void FreeMemoryTrimmer::arm() {
  if (!loop_) return;
  timer_ = loop_->addTimer(intervalMs_, [this] {
    timer_ = 0;
    check();
    arm();
  });
}

bool FreeMemoryTrimmer::check() {
  const uint64_t held = heldFreeBytes();
  if (held < floor_ + slack_) {
    // Memory taken again: a later release counts from there.
    if (held < floor_) floor_ = held;
    return false;
  }
  releaseFreeMemory();
  floor_ = heldFreeBytes();
  logDebug("[memory] gave {} MiB of freed memory back to the system", (held - std::min(held, floor_)) >> 20);
  return true;
}

}  // namespace quor
