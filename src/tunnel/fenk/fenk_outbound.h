// The policy of a Fenk server reached over a stream carrier (TCP, or TLS
// with the inner Noise handshake): each dial runs the handshake on a new
// carrier and hands out the established FenkStream.
#pragma once

#include <string>
#include <vector>

#include "core/event_loop.h"
#include "outbound/outbound.h"
#include "proxy/stream_handshake.h"
#include "tunnel/fenk/fenk_keys.h"

namespace quor {

class FenkOutbound final : public Outbound {
 public:
  static constexpr uint32_t kHandshakeTimeoutMs = 15000;

  struct Config {
    fenk::Key psk{};
    std::string label{fenk::label::kTcpCarrier};
    std::string user;
    bool fastOpen = true;
    std::vector<uint16_t> hopPorts;
  };

  FenkOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, Config config, std::string name);

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }

  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }
  const fenk::CarrierKeys& carrierKeys() const { return keys_; }
  const fenk::UserKeys& userKeys() const { return user_; }

 private:
  void start(const Endpoint& target, StreamPtr carrier, Completion done);

  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  fenk::CarrierKeys keys_;
  fenk::UserKeys user_;
  bool fastOpen_;
  std::vector<uint16_t> hopPorts_;
  std::string name_;
  PacketDialer* packetDialer_ = nullptr;
  HandshakeTable handshakes_;
};

}  // namespace quor
