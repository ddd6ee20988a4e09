// The policy of one Snell server: each dial takes an idle pooled connection
// (reuse on) or dials the server, and hands out a SnellStream over it.
#pragma once

#include <memory>
#include <string>

#include "core/event_loop.h"
#include "outbound/outbound.h"
#include "tunnel/snell/snell_config.h"

namespace quor {

class SnellPool;

class SnellOutbound final : public Outbound {
 public:
  SnellOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, SnellConfig cfg, std::string name);
  ~SnellOutbound() override;

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }
  void dropSessions() override;
  void retire() override;

  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }
  SnellPool* pool() const { return pool_.get(); }
  const SnellConfig& config() const { return cfg_; }

 private:
  PacketDialer* packetDialer_ = nullptr;
  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  SnellConfig cfg_;
  std::string name_;
  std::shared_ptr<SnellPool> pool_;
};

}  // namespace quor
