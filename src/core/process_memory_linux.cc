#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "core/process_memory.h"

namespace quor {

// Anonymous resident memory plus what of it is swapped out: the Linux
// counterpart of a process's private commit.
uint64_t processPrivateBytes() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    if (std::sscanf(line, "RssAnon: %llu kB", &v) == 1 || std::sscanf(line, "VmSwap: %llu kB", &v) == 1) {
      kb += v;
      found = true;
    }
  }
  std::fclose(f);
  return found ? kb * 1024 : 0;
}

// Freed blocks below the top of the heap stay resident until trimmed.
void releaseFreeMemory() { malloc_trim(0); }

uint64_t heldFreeBytes() {
  const uint64_t priv = processPrivateBytes();
  struct mallinfo2 m = mallinfo2();
  const uint64_t used = m.uordblks + m.hblkhd;
  return priv > used ? priv - used : 0;
}

}  // namespace quor
