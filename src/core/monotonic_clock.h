// The process's steady clock: every deadline, idle check and rate uses it.
#pragma once

#include <cstdint>

namespace quor {

// Whole milliseconds of the monotonic clock (truncated).
uint64_t monotonicMs();

}  // namespace quor
