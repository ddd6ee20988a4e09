// The Datagram over one non-blocking UDP socket: bound to a listening
// address, or unbound for outgoing traffic (tied to the egress interface).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/datagram.h"

namespace quor {

class UdpSocket final : public Datagram {
 public:
  // host is an IP literal; boundPort receives the port actually bound.
  // Null on failure (a refused bind is logged).
  static std::unique_ptr<UdpSocket> bind(std::string_view host, uint16_t port, uint16_t& boundPort);
  // An unbound socket of one family. ifIndex 0 means the default egress
  // interface; with strict set a failed bind to ifIndex refuses the socket.
  static std::unique_ptr<UdpSocket> open(bool ipv6, uint32_t ifIndex, bool strict);

  explicit UdpSocket(Socket s) : sock_(s) {}
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A datagram longer than the buffer is dropped and answers Io. Once
  // connected, a refusal the kernel heard answers Refused (and is cleared).
  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  // Config (nothing sent) when the target has no address.
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  Socket socket() const override { return sock_; }
  bool connectPeer(const Endpoint& peer) override;
  // Lets sends wait in the thread's open UdpSendBatch. A send that waits
  // answers Ok at once; a later failure is not reported.
  void setBatching(bool on) { batching_ = on; }

 private:
  Socket sock_;
  bool batching_ = false;
  // The last target's address: a flow sends to one target again and again.
  std::string lastIp_;
  uint16_t lastPort_ = 0;
  bool lastV6_ = false;
  int lastLen_ = 0;
  alignas(8) unsigned char lastTo_[28] = {};  // an IPv4 or IPv6 socket address
};

}  // namespace quor
