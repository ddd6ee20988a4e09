// The pause a busy-wait makes between two looks at what it waits for.
#pragma once

namespace quor {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace quor
