// UDP through a Mieru server: one MieruDatagram per UDP session opens a
// Mieru session with the UDP-association command on its first send (naming
// that datagram's destination) and carries every datagram of the session,
// whatever its target, as one UDP frame.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "core/stream_carried_datagram.h"
#include "tunnel/mieru/mieru_pattern.h"

namespace quor {

struct MieruUdpSettings {
  Dialer* dialer = nullptr;
  Endpoint server;
  std::string username;
  std::array<uint8_t, 32> hashedPassword{};
  mieru::PatternPtr pattern;
};

class MieruPacketDialer final : public PacketDialer {
 public:
  MieruPacketDialer(EventLoop& loop, MieruUdpSettings s) : loop_(loop), s_(std::move(s)) {}

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return false; }

 private:
  EventLoop& loop_;
  MieruUdpSettings s_;
};

class MieruDatagram final : public StreamCarriedDatagram {
 public:
  // The frame's 7 fixed bytes plus the largest SOCKS address.
  static constexpr size_t kFrameAllowance = 266;

  MieruDatagram(EventLoop& loop, MieruUdpSettings s);

 private:
  bool refuses(size_t len, const Endpoint& target) override;
  StreamPtr openTunnel(StreamPtr conn, const Endpoint& first) override;
  void writeFrame(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out) override;
  int64_t readFrame(std::span<const uint8_t> in, Endpoint& from, std::span<const uint8_t>& payload) override;

  MieruUdpSettings s_;
};

}  // namespace quor
