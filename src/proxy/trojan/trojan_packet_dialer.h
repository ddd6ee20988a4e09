// UDP through a Trojan server: one extra Trojan connection with the UDP
// command per UDP session, opened on the first datagram, carrying every
// datagram of the session, whatever its target, as one frame.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/stream_carried_datagram.h"

namespace quor {

class TrojanPacketDialer final : public PacketDialer {
 public:
  TrojanPacketDialer(EventLoop& loop, Dialer* dialer, Endpoint server, std::string token)
      : loop_(loop), dialer_(dialer), server_(std::move(server)), token_(std::move(token)) {}

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return false; }

 private:
  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  std::string token_;
};

class TrojanDatagram final : public StreamCarriedDatagram {
 public:
  static constexpr uint64_t kMaxFrameHeader = 263;

  TrojanDatagram(EventLoop& loop, Dialer* dialer, Endpoint server, std::string token);

 private:
  bool refuses(size_t len, const Endpoint& target) override;
  StreamPtr openTunnel(StreamPtr conn, const Endpoint& first) override;
  void writeFrame(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out) override;
  int64_t readFrame(std::span<const uint8_t> in, Endpoint& from, std::span<const uint8_t>& payload) override;

  std::string token_;
};

}  // namespace quor
