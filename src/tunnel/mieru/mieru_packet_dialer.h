// UDP through a Mieru server: one MieruDatagram per UDP session opens a
// Mieru session with the UDP-association command on its first send (naming
// that datagram's destination) and carries every datagram of the session,
// whatever its target, as one UDP frame.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/datagram_queue.h"
#include "core/dialer.h"
#include "core/event_loop.h"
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

class MieruDatagram final : public Datagram {
 public:
  static constexpr size_t kRecvQueue = 256;
  static constexpr size_t kSendLimit = 262144;
  // The frame's 7 fixed bytes plus the largest SOCKS address.
  static constexpr size_t kFrameAllowance = 266;

  MieruDatagram(EventLoop& loop, MieruUdpSettings s);
  ~MieruDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { receiver_ = std::move(cb); }

  bool failed() const { return failed_; }

 private:
  void onTunnelDialed(Result<StreamPtr> r, const Endpoint& first);
  Error flushSend();
  void onEvent(uint32_t events);
  void parseFrames();
  void fail();
  void unwatch();

  EventLoop& loop_;
  MieruUdpSettings s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  StreamPtr tunnel_;
  Socket tunnelSocket_ = kInvalidSocket;
  bool tunnelVirtual_ = false;
  bool watching_ = false;
  bool connecting_ = false;
  bool dialStarted_ = false;
  bool failed_ = false;
  std::vector<uint8_t> sendBuf_;
  size_t sendSent_ = 0;
  std::vector<uint8_t> recvBuf_;
  DatagramQueue recvQueue_{kRecvQueue};
  uint64_t received_ = 0;
  ReadyCallback receiver_;
};

}  // namespace quor
