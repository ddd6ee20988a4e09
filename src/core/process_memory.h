// The process's private (non-shared) memory in bytes; 0 when unknown.
#pragma once

#include <cstdint>

namespace quor {

uint64_t processPrivateBytes();

}  // namespace quor
