// Open-file limit of the process: every connection holds at least one.
#pragma once

#include <cstdint>

namespace quor {

// Raises the soft limit to the hard limit; answers the soft limit in force
// afterwards (0 when it cannot be read).
uint64_t raiseFdLimit();

}  // namespace quor
