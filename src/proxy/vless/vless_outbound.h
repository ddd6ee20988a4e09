// The policy of one VLESS server: each TCP connection is a VlessStream over
// the transport the factory stacked (TCP, TLS, WebSocket); UDP goes through
// its VlessPacketDialer.
#pragma once

#include <functional>
#include <string>

#include "outbound/outbound.h"
#include "proxy/vless/vless_codec.h"

namespace quor {

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(Dialer* dialer, Endpoint server, const VlessUuid& uuid, std::string flow, std::string name);

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }
  void dropSessions() override {
    if (poolHook_) poolHook_();
  }

  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }
  void setPoolHook(std::function<void()> hook) { poolHook_ = std::move(hook); }

 private:
  PacketDialer* packetDialer_ = nullptr;
  std::function<void()> poolHook_;
  Dialer* dialer_;
  Endpoint server_;
  VlessUuid uuid_;
  std::string flow_;
  std::string name_;
};

}  // namespace quor
