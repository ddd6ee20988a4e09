// A datagram socket, a wrapper over one, or a virtual one (a tunnel's UDP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/endpoint.h"
#include "core/error.h"
#include "core/event_loop.h"

namespace quor {

class Datagram {
 public:
  using ReadyCallback = std::function<void(uint32_t)>;

  virtual ~Datagram() = default;

  // One datagram (its length, possibly 0) and its sender; Again when none is queued.
  virtual IoResult recvFrom(void* buf, size_t len, Endpoint& sender) = 0;
  virtual IoResult sendTo(const void* data, size_t len, const Endpoint& target) = 0;
  virtual int pending() const { return 0; }
  virtual Socket socket() const { return kInvalidSocket; }
  virtual bool isVirtual() const { return false; }
  virtual void setReadyCallback(ReadyCallback cb) {}
  // Ties the datagram to its one peer so the kernel reports that peer's ICMP
  // errors (Refused from recvFrom and sendTo). False where it cannot: a
  // wrapper that sends elsewhere, a tunnel's virtual datagram.
  virtual bool connectPeer(const Endpoint& peer) { return false; }
};

using DatagramPtr = std::unique_ptr<Datagram>;

}  // namespace quor
