// The policy of one Shadowsocks server: every TCP connection is a new
// connection to the server wrapped in an SsStream; UDP goes through its
// SsPacketDialer.
#pragma once

#include <string>
#include <vector>

#include "core/shadowsocks_method.h"
#include "outbound/outbound.h"

namespace quor {

class SsOutbound final : public Outbound {
 public:
  SsOutbound(Dialer* dialer, Endpoint server, SsMethod method, std::vector<uint8_t> masterKey, std::string name)
      : dialer_(dialer),
        server_(std::move(server)),
        method_(std::move(method)),
        masterKey_(std::move(masterKey)),
        name_(std::move(name)) {}

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }
  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }

 private:
  PacketDialer* packetDialer_ = nullptr;
  Dialer* dialer_;
  Endpoint server_;
  SsMethod method_;
  std::vector<uint8_t> masterKey_;
  std::string name_;
};

}  // namespace quor
