// The user-space TCP/IP stack on a TunDevice: TCP connections become
// Streams, UDP datagrams come with their 4-tuple, IPv4 echo requests go to
// an echo handler; replies are written back into the device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/stream.h"
#include "inbound/tun/tun_device.h"

namespace quor {

class NetStack {
 public:
  using TcpHandler = std::function<void(const Endpoint& source, const Endpoint& destination, StreamPtr stream)>;
  using UdpHandler =
      std::function<void(const Endpoint& source, const Endpoint& destination, std::span<const uint8_t> payload)>;
  // True when the handler took the request; false lets the stack answer it.
  using EchoHandler = std::function<bool(const Endpoint& source, const Endpoint& destination, uint16_t id,
                                         uint16_t seq, std::span<const uint8_t> payload)>;

  virtual ~NetStack() = default;
  // Drops packets to the broadcast address of an IPv4 range of length <= 30.
  virtual void setFakeIpRange(std::string_view prefix) = 0;
  // The TUN's own IPv4 subnet: its broadcast address is dropped the same way.
  virtual void setTunNetwork(std::string_view prefix) = 0;
  virtual void setIpv6Enabled(bool on) = 0;
  virtual bool ipv6Enabled() const = 0;
  // One IPv6 address accepted even while IPv6 is disabled (the TUN's dns6).
  virtual void setIpv6Address(std::string_view address) = 0;
  virtual void drainDevice() = 0;
  virtual void enableTcp(TcpHandler handler) = 0;
  virtual void enableUdp(UdpHandler handler) = 0;
  // Delivers a datagram to the application as if sent by `remote`.
  virtual void sendUdp(const Endpoint& application, const Endpoint& remote, std::span<const uint8_t> payload) = 0;
  virtual void setIcmpEchoHandler(EchoHandler handler) = 0;
  virtual void writeIcmpEchoReply(const Endpoint& requester, const Endpoint& host, uint16_t id, uint16_t seq,
                                  uint8_t ttl, std::span<const uint8_t> payload) = 0;
  // Told once, on the loop after the read that found it, that the device is
  // gone (its link was deleted); the stack has stopped reading it.
  virtual void setDeviceLostHandler(std::function<void()> handler) = 0;
  // Flows the UDP table holds now.
  virtual size_t udpFlowCount() const = 0;
  // Past this much lwIP memory every connection's send buffer shrinks to a
  // few KiB (its writer waits instead of reading on); 0: no limit.
  static constexpr size_t kDefaultSendBudget = 64u << 20;
  virtual void setSendBudget(size_t bytes) = 0;
  // How far all connections' receive windows may grow, together, past the
  // 128 KiB each opens at: a reader that stalls holds its window, and what
  // many uploads keep in flight waits in the device queue, out of the cache
  // by the time it is read.
  static constexpr size_t kDefaultReceiveBudget = 512u << 10;
  virtual void setReceiveBudget(size_t bytes) = 0;
};

using NetStackPtr = std::unique_ptr<NetStack>;

// None while the lwIP runtime belongs to another loop.
NetStackPtr createNetStack(EventLoop& loop, TunDevice& device);

// Whether the egress network gives this host a global IPv6 address.
bool hasGlobalIpv6();

}  // namespace quor
