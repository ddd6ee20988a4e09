// Gives the allocator's free memory back to the system from a slow timer.
// glibc keeps freed blocks below the top of its heap resident: after a burst
// of connections has closed, hundreds of MiB stay with the process while a
// small part is in use. A look every few seconds compares what the process
// holds with what is allocated and trims only when the difference grew by
// much since the last trim, so the cost (a walk of the free lists) is paid
// after large releases only, never on a connection's path.
#pragma once

#include <cstdint>

#include "core/event_loop.h"

namespace quor {

class FreeMemoryTrimmer {
 public:
  static constexpr uint32_t kIntervalMs = 10000;
  static constexpr uint64_t kSlackBytes = 64u << 20;

  // Without a loop, only check runs (no timer).
  explicit FreeMemoryTrimmer(EventLoop* loop, uint32_t intervalMs = kIntervalMs, uint64_t slackBytes = kSlackBytes);
  ~FreeMemoryTrimmer();
  FreeMemoryTrimmer(const FreeMemoryTrimmer&) = delete;
  FreeMemoryTrimmer& operator=(const FreeMemoryTrimmer&) = delete;

  // One look; true when it trimmed.
  bool check();

 private:
  void arm();

  EventLoop* loop_;
  uint32_t intervalMs_;
  uint64_t slack_;
  uint64_t floor_ = 0;  // free memory held that the last trim could not give back
  uint64_t timer_ = 0;
};

}  // namespace quor
