// Moves bytes from one socket to another through a kernel pipe without
// copying them through user space; the relay uses it for bulk transfers
// between two plain TCP sockets.
#pragma once

#include <cstddef>
#include <memory>

#include "core/error.h"
#include "core/event_loop.h"

namespace quor {

class SocketSplice {
 public:
  // Null when the system cannot give one (then the relay copies).
  static std::unique_ptr<SocketSplice> create();
  ~SocketSplice();
  SocketSplice(const SocketSplice&) = delete;
  SocketSplice& operator=(const SocketSplice&) = delete;

  // Source socket into the pipe: Ok with the byte count, Again, Eof or Io.
  IoResult fill(Socket src, size_t max);
  // Pipe into the destination socket: Ok with the byte count, Again, Closed or Io.
  IoResult drain(Socket dst, size_t max);

  static constexpr size_t kChunk = 1 << 20;

 private:
  SocketSplice(int r, int w) : read_(r), write_(w) {}
  int read_;
  int write_;
};

}  // namespace quor
