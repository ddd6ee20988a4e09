// The 64 KiB lwIP buffers TUN packets are read into, kept for the next read
// once lwIP frees them. A bulk upload keeps one per super-packet until the
// relay has read it; taken from the heap each time, the heap gave the
// memory back to the system and faulted it in again for the next.
#pragma once

#include <cstddef>
#include <cstdint>

struct pbuf;

namespace quor {

class TunReadBuffers {
 public:
  // Buffers kept idle at most (4 MiB); more are freed.
  static constexpr size_t kKeep = 64;
  static constexpr uint16_t kBytes = 65535;

  // A buffer of kBytes in one piece, or null. lwIP's thread only.
  static pbuf* take();
  // Buffers taken and not yet freed by lwIP.
  static size_t inUse();
};

}  // namespace quor
