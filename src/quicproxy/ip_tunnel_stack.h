// The client side of an IP tunnel: a user-space TCP/IP stack that turns the
// system's TCP connections and UDP sockets into IPv4 packets for the tunnel,
// and the tunnel's packets back into stream and datagram data. Loop thread
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/datagram.h"
#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/event_loop.h"

namespace quor {

class IpTunnelStack {
 public:
  using PacketOut = std::function<void(std::span<const uint8_t>)>;
  virtual ~IpTunnelStack() = default;
  // Installs the tunnel address (an IPv4 literal) or, with an empty text,
  // withdraws it, which ends every TCP connection bound to it.
  virtual bool setAddress(const std::string& address) = 0;
  virtual bool hasAddress() const = 0;
  // One IP packet from the tunnel.
  virtual void input(std::span<const uint8_t> packet) = 0;
  // Completes later, never inside the call. keepAlive is held by the
  // connection for as long as it lives.
  virtual void connect(const Endpoint& target, std::shared_ptr<void> keepAlive, Dialer::Completion done) = 0;
  // Null when refused (no address, no socket).
  virtual DatagramPtr openUdp(std::shared_ptr<void> keepAlive) = 0;
  // Open UDP sockets + TCP connects in progress + live TCP streams.
  virtual size_t activeCount() const = 0;
};

class LwipClientStack {
 public:
  static constexpr uint32_t kConnectTimeoutMs = 10000;
  static constexpr size_t kUdpQueueLimit = 256;
  static constexpr size_t kInterfaceLimit = 200;
  // Null when the loop's lwIP runtime cannot be had.
  static std::unique_ptr<IpTunnelStack> create(EventLoop& loop, uint16_t mtu, IpTunnelStack::PacketOut out);
};

}  // namespace quor
