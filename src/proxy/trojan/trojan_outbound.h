// The policy of one Trojan server (normally over TLS): each TCP connection
// is a TrojanStream; UDP goes through its TrojanPacketDialer.
#pragma once

#include <string>

#include "outbound/outbound.h"

namespace quor {

class TrojanOutbound final : public Outbound {
 public:
  TrojanOutbound(Dialer* dialer, Endpoint server, std::string_view password, std::string name);

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }
  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }
  const std::string& token() const { return token_; }

 private:
  PacketDialer* packetDialer_ = nullptr;
  Dialer* dialer_;
  Endpoint server_;
  std::string token_;
  std::string name_;
};

}  // namespace quor
