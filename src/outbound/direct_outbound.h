// A policy that connects straight to the target through a given dialer.
#pragma once

#include <string>

#include "outbound/outbound.h"

namespace quor {

class DirectOutbound final : public Outbound {
 public:
  DirectOutbound(Dialer& dialer, std::string name, PacketDialer* udp = nullptr)
      : dialer_(dialer), name_(std::move(name)), udp_(udp) {}

  void dial(const Endpoint& target, Completion done) override { dialer_.dial(target, std::move(done)); }
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return udp_; }

  void setPacketDialer(PacketDialer* udp) { udp_ = udp; }

 private:
  Dialer& dialer_;  // not owned
  std::string name_;
  PacketDialer* udp_;  // not owned; null until the owner sets it
};

}  // namespace quor
