// Accepts streams and hands each one, owned, to its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/stream.h"

namespace quor {

// How long a client may take from its connection to a complete proxy
// request (SOCKS5 greeting, authentication and request; an HTTP head; a
// Shadowsocks salt and address), and a MITM client to its TLS hello after
// it. Established proxies allow about this much
// (HAProxy's usual "timeout http-request 10s"; dante negotiates within 30 s);
// a local client needs far less, and a half-finished handshake must not hold
// descriptors for ever.
constexpr uint32_t kHandshakeDeadlineMs = 10000;

class Listener {
 public:
  using Handler = std::function<void(StreamPtr)>;

  virtual ~Listener() = default;
  // Begins accepting; a later call only replaces the handler.
  virtual void start(Handler handler) = 0;
  // The port actually bound.
  virtual uint16_t port() const = 0;
  // Takes no connection for ms; clients wait in the system's queue meanwhile.
  virtual void holdOff(uint32_t ms) { (void)ms; }
};

using ListenerPtr = std::unique_ptr<Listener>;

}  // namespace quor
