// The process's private (non-shared) memory in bytes; 0 when unknown.
#pragma once

#include <cstdint>

namespace quor {

uint64_t processPrivateBytes();

// Gives the allocator's free memory back to the system; for after a large
// release (a reload's retired outbounds), which the allocator would keep.
void releaseFreeMemory();

// Private memory the process holds beyond what its allocator has handed
// out: freed blocks kept resident, plus a small share of other anonymous
// memory (stacks). 0 when unknown.
uint64_t heldFreeBytes();

}  // namespace quor
