#include "outbound/udp_dialer.h"

#include "core/egress_binding.h"
#include "core/log.h"
#include "core/udp_socket.h"

namespace quor {

void UdpDialer::dial(const Endpoint& target, Completion done) {
  uint32_t index = 0;
  bool strict = false;
  if (!interface_.empty()) {
    index = interfaceIndexFromText(interface_);
    if (index != 0) {
      strict = !allowFallback_;
    } else if (!allowFallback_) {
      uint64_t held = 0;
      if (refusals_.allow("interface", held))
        logWarn("udp dial {}: specified interface '{}' unavailable and fallback not allowed, failing{}",
                target.toString(), interface_, LogThrottle::heldText(held));
      done(Error::Io);
      return;
    } else {
      logDebug("udp dial {}: specified interface '{}' unavailable, falling back to default egress",
               target.toString(), interface_);
    }
  }
  auto sock = UdpSocket::open(target.ipv6, index, strict);
  if (!sock) {
    done(Error::Io);
    return;
  }
  // Datagrams a packet inbound relays in one burst leave together.
  sock->setBatching(true);
  done(DatagramPtr(std::move(sock)));
}

}  // namespace quor
