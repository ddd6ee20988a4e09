// UDP through a Shadowsocks server: one SsDatagram per UDP session sends
// every datagram of the session, whatever its target, as one encrypted packet
// to the server (directly, or through the underlying proxy's packet path).
#pragma once

#include <memory>
#include <vector>

#include "core/datagram_queue.h"
#include "core/dialer.h"
#include "core/resolver.h"
#include "core/shadowsocks_method.h"
#include "proxy/shadowsocks/ss_udp_codec.h"

namespace quor {

class SsPacketDialer final : public PacketDialer {
 public:
  SsPacketDialer(EventLoop& loop, Resolver* resolver, Endpoint server, SsMethod method, std::vector<uint8_t> masterKey,
                 std::shared_ptr<PacketDialer> underlying)
      : loop_(loop),
        resolver_(resolver),
        server_(std::move(server)),
        method_(std::move(method)),
        masterKey_(std::move(masterKey)),
        underlying_(std::move(underlying)) {}

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return underlying_ ? underlying_->suitsQuic() : true; }

 private:
  EventLoop& loop_;
  Resolver* resolver_;
  Endpoint server_;
  SsMethod method_;
  std::vector<uint8_t> masterKey_;
  std::shared_ptr<PacketDialer> underlying_;
};

class SsDatagram final : public Datagram {
 public:
  static constexpr size_t kSendQueue = 32;
  static constexpr size_t kRecvQueue = 256;

  SsDatagram(EventLoop& loop, Resolver* resolver, Endpoint server, SsMethod method, std::vector<uint8_t> masterKey,
             std::shared_ptr<PacketDialer> underlying);
  ~SsDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  bool failed() const { return failed_; }
  const SsUdpClientCodec& codec() const { return codec_; }

 private:
  void start();
  void openSocket(const Endpoint& ep);
  void attach(const Endpoint& ep, DatagramPtr socket);
  void onReadable(uint32_t events);
  void sendNow(const Endpoint& target, std::span<const uint8_t> payload, bool quiet);
  void fail();
  void stopWatching();

  EventLoop& loop_;
  Resolver* resolver_;
  Endpoint server_;
  std::shared_ptr<PacketDialer> underlying_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SsUdpClientCodec codec_;
  DatagramPtr socket_;
  Socket watchedFd_ = kInvalidSocket;
  Endpoint peer_;
  bool opening_ = false;
  bool started_ = false;
  bool ready_flag_ = false;
  bool failed_ = false;
  DatagramQueue sendQueue_{kSendQueue};
  DatagramQueue recvQueue_{kRecvQueue};
  ReadyCallback ready_;
  std::vector<uint8_t> packet_;
};

}  // namespace quor
