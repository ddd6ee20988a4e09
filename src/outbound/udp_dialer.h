// The PacketDialer of "DIRECT": an unbound UDP socket of the target's
// family, tied to an interface (by name or index) or the default egress.
#pragma once

#include <string>

#include "core/dialer.h"
#include "core/log_throttle.h"

namespace quor {

class UdpDialer final : public PacketDialer {
 public:
  UdpDialer() = default;
  UdpDialer(std::string interface, bool allowFallback)
      : interface_(std::move(interface)), allowFallback_(allowFallback) {}

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return true; }

 private:
  std::string interface_;
  bool allowFallback_ = true;
  // A NAT dials again for each datagram of a flow whose dial failed. Loop
  // thread, like every dial.
  LogThrottle refusals_{10000};
};

}  // namespace quor
