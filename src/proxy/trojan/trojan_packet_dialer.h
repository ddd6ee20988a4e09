// UDP through a Trojan server: one extra Trojan connection with the UDP
// command per UDP session, opened on the first datagram, carrying every
// datagram of the session, whatever its target, as one frame.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/datagram_queue.h"
#include "core/dialer.h"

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

class TrojanDatagram final : public Datagram {
 public:
  static constexpr size_t kRecvQueue = 256;
  static constexpr uint64_t kSendLimit = 0x40000;
  static constexpr uint64_t kMaxFrameHeader = 263;

  TrojanDatagram(EventLoop& loop, Dialer* dialer, Endpoint server, std::string token);
  ~TrojanDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  bool failed() const { return failed_; }

 private:
  void onTunnelDialed(Result<StreamPtr> r, const Endpoint& first);
  Error flushSend();
  void onEvent(uint32_t events);
  void parseFrames();
  void fail();
  void unwatch();

  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  std::string token_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  StreamPtr tunnel_;
  Socket tunnelFd_ = kInvalidSocket;
  bool tunnelVirtual_ = false;
  bool ready_flag_ = false;
  bool dialing_ = false;
  bool started_ = false;
  bool failed_ = false;
  std::vector<uint8_t> sendBuf_;
  size_t sendBufWritten_ = 0;
  std::vector<uint8_t> recvBuf_;
  DatagramQueue recvQueue_{kRecvQueue};
  uint64_t received_ = 0;
  ReadyCallback ready_;
};

}  // namespace quor
