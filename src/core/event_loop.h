// The one loop that runs everything: socket readiness (level-triggered),
// one-shot timers, and tasks posted from other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"
#include "core/monotonic_clock.h"

namespace quor {

// A socket handle: a file descriptor on this platform.
using Socket = int;
constexpr Socket kInvalidSocket = -1;

class EventLoop {
 public:
  // Called with the socket and the ready Event bits (masked by the interest).
  using IoCallback = std::function<void(Socket, uint32_t)>;
  using Task = std::function<void()>;

  virtual ~EventLoop() = default;

  // Registers a socket; a socket already watched gets the new callback and
  // the old one never runs again. Io for an invalid socket or one the kernel
  // refuses to poll.
  virtual Error watch(Socket s, uint32_t interest, IoCallback cb) = 0;
  // Changes the interest of a watched socket; Closed when it is not watched.
  virtual Error modify(Socket s, uint32_t interest) = 0;
  // Forgets a socket (the caller still closes it); always Ok.
  virtual Error unwatch(Socket s) = 0;

  // One-shot timer after delayMs; ids start at 1 and are never reused.
  virtual uint64_t addTimer(uint32_t delayMs, Task task) = 0;
  virtual void cancelTimer(uint64_t id) = 0;

  // The only operation any thread may call.
  virtual void post(Task task) = 0;

  // Runs turns until stop(); a stop issued before run() is forgotten.
  // Timers, tasks and sockets left from an earlier run carry over.
  virtual void run() = 0;
  virtual void stop() = 0;
};

// Null when the loop cannot be created.
std::unique_ptr<EventLoop> createEventLoop();

// The loop running on the calling thread forgets s, which is being closed:
// a socket number it kept registered is then free for the next socket.
void forgetClosedSocket(Socket s);

}  // namespace quor
