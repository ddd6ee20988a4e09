// The policy of one Mieru server: each dial connects to the server and hands
// out a MieruStream whose session opens with the first write. The password
// itself is not kept, only its hash.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/event_loop.h"
#include "outbound/outbound.h"
#include "tunnel/mieru/mieru_pattern.h"

namespace quor {

class MieruOutbound final : public Outbound {
 public:
  // A null pattern is derived from an empty traffic-pattern text.
  MieruOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, std::string username, std::string_view password,
                std::string name, mieru::PatternPtr pattern);

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }

  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }
  const std::string& username() const { return username_; }
  const std::array<uint8_t, 32>& hashedPassword() const { return hashedPassword_; }
  const mieru::PatternPtr& pattern() const { return pattern_; }

 private:
  PacketDialer* packetDialer_ = nullptr;
  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  std::string username_;
  std::array<uint8_t, 32> hashedPassword_;
  std::string name_;
  mieru::PatternPtr pattern_;
};

}  // namespace quor
