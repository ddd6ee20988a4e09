// The process's steady clock: every deadline, idle check and rate uses it.
#pragma once

#include <cstdint>

namespace quor {

// Whole milliseconds of the monotonic clock (truncated).
uint64_t monotonicMs();
// Nanoseconds of the same clock (QUIC timestamps).
uint64_t monotonicNs();

}  // namespace quor
