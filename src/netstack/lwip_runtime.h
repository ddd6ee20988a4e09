// The process's one lwIP instance, tied to one event loop: initialised once,
// its timeouts driven by a single loop timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/event_loop.h"

struct tcp_pcb;

namespace quor {

// The connection whose TCP segment lwIP is handing to an interface now, for
// the interface's output function; null for a reset sent without one.
const tcp_pcb* lwipTcpSender();

// An interface that writes packets after its output call has returned. It
// holds them with a reference, which keeps lwIP from changing them, but the
// bytes lent writes sit in are freed by sequence number: a held packet that
// points into such memory is written before the memory is freed.
class LwipHeldOutput {
 public:
  virtual ~LwipHeldOutput() = default;
  // Writes what it holds if any of it lies in [begin, end).
  virtual void writeHeldIn(const uint8_t* begin, const uint8_t* end) = 0;
};
void addLwipHeldOutput(LwipHeldOutput* out);
void removeLwipHeldOutput(LwipHeldOutput* out);
// Before memory lwIP's packets may point into is freed.
void writeLwipHeldOutputIn(const uint8_t* begin, const uint8_t* end);

class LwipRuntime {
 public:
  // The live runtime of this loop, a new one when none lives, none while a
  // runtime of another loop is still held.
  static std::shared_ptr<LwipRuntime> acquire(EventLoop& loop);

  explicit LwipRuntime(EventLoop& loop) : loop_(loop) {}
  ~LwipRuntime();
  LwipRuntime(const LwipRuntime&) = delete;
  LwipRuntime& operator=(const LwipRuntime&) = delete;

  // Runs due lwIP timeouts and re-arms the timer; call after feeding packets.
  void pump();
  // Heap bytes lwIP holds now: its buffers, connections and segments.
  static size_t heapBytes();
  EventLoop& loop() { return loop_; }

 private:
  void arm();

  EventLoop& loop_;
  uint64_t timer_ = 0;
  uint64_t armedDue_ = 0;  // monotonic ms the timer fires at
};

}  // namespace quor
