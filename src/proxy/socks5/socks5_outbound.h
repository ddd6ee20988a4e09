// The policy that reaches targets through an upstream SOCKS5 server with the
// CONNECT command; UDP goes through its Socks5PacketDialer.
#pragma once

#include <string>

#include "core/answer_deadline_stream.h"
#include "outbound/outbound.h"
#include "proxy/credentials.h"
#include "proxy/stream_handshake.h"

namespace quor {

class Socks5Outbound final : public Outbound {
 public:
  static constexpr uint32_t kHandshakeTimeoutMs = kServerAnswerDeadlineMs;

  Socks5Outbound(EventLoop& loop, Dialer* dialer, Endpoint server, Credentials credentials, std::string name);

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }
  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }

 private:
  void onDialed(Result<StreamPtr> r, const Endpoint& target, Completion done);

  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  Credentials credentials_;
  std::string name_;
  PacketDialer* packetDialer_ = nullptr;
  HandshakeTable handshakes_;
};

}  // namespace quor
