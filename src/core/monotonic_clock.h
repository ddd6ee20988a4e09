// The process's steady clock: every deadline, idle check and rate uses it.
#pragma once

#include <cstdint>

namespace quor {

// Where both readings start: the system's monotonic clock plus 2^32 ms
// (about 50 days). quor often starts with the machine, when the system
// clock reads a few seconds; from this start a reading is never 0 (which
// stamps use for "never") and a stamp moved back by a saved age of hours
// or days stays a real moment before now. A multiple of 2^32 leaves the
// low 32 bits, lwIP's millisecond clock, as the system clock has them.
inline constexpr uint64_t kMonotonicStartMs = uint64_t(1) << 32;

// Whole milliseconds of the monotonic clock (truncated), from kMonotonicStartMs.
uint64_t monotonicMs();
// Nanoseconds of the same clock (QUIC timestamps): monotonicMs() x 10^6 plus
// the fraction.
uint64_t monotonicNs();

}  // namespace quor
