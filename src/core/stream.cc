#include "core/stream.h"

namespace quor {

IoResult Stream::writeGather(std::span<const std::span<const uint8_t>> pieces) {
  uint64_t total = 0;
  for (std::span<const uint8_t> p : pieces) {
    if (p.empty()) continue;
    IoResult r = write(p.data(), p.size());
    // What went before is reported now; a failure shows on the next write.
    if (r.error != Error::Ok) return total > 0 ? IoResult::ok(total) : r;
    total += r.bytes;
    if (r.bytes < p.size()) break;
  }
  return IoResult::ok(total);
}

}  // namespace quor
