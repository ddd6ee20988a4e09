// The process's private (non-shared) memory in bytes; 0 when unknown.
#pragma once

#include <cstdint>

namespace quor {

uint64_t processPrivateBytes();

// Gives the allocator's free memory back to the system; for after a large
// release (a reload's retired outbounds), which the allocator would keep.
void releaseFreeMemory();

}  // namespace quor
