// UDP through an upstream SOCKS5 server by UDP ASSOCIATE. Each dial gives a
// Socks5Datagram that carries every target of one UDP session: on its first
// datagram it opens the control connection, learns the relay, opens the
// datagram path (a local socket, or the underlying proxy's packet path) and
// from then on wraps every datagram in the SOCKS5 UDP header. The control
// connection closing ends the association for good.
#pragma once

#include <memory>

#include "core/datagram_queue.h"
#include "core/dialer.h"
#include "proxy/credentials.h"

namespace quor {

class Socks5Handshake;

class Socks5PacketDialer final : public PacketDialer {
 public:
  Socks5PacketDialer(EventLoop& loop, Dialer* dialer, Endpoint server, Credentials credentials,
                     std::shared_ptr<PacketDialer> underlying)
      : loop_(loop),
        dialer_(dialer),
        server_(std::move(server)),
        credentials_(std::move(credentials)),
        underlying_(std::move(underlying)) {}

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return underlying_ ? underlying_->suitsQuic() : true; }

 private:
  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  Credentials credentials_;
  std::shared_ptr<PacketDialer> underlying_;
};

class Socks5Datagram final : public Datagram {
 public:
  static constexpr size_t kSendQueue = 32;
  static constexpr size_t kRecvQueue = 256;
  static constexpr uint32_t kAssociateTimeoutMs = 10000;

  Socks5Datagram(EventLoop& loop, Dialer* dialer, Endpoint server, Credentials credentials,
                 std::shared_ptr<PacketDialer> underlying);
  ~Socks5Datagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  // Always the whole payload with Ok; drops show only in the log.
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  bool established() const { return established_; }
  bool closed() const { return closed_; }
  const Endpoint& relay() const { return relay_; }

 private:
  void start();
  void onDialed(Result<StreamPtr> r);
  void stepHandshake();
  void onControlEvent(uint32_t events);
  void onAssociated();
  void attachUdp(DatagramPtr udp);
  void onUdpReadable(uint32_t events);
  void setControlInterest(uint32_t interest);
  void fail();
  void unregister();

  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  Credentials credentials_;
  std::shared_ptr<PacketDialer> underlying_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  StreamPtr control_;
  Socket controlSocket_ = kInvalidSocket;
  bool controlVirtual_ = false;
  std::unique_ptr<Socks5Handshake> handshake_;
  uint64_t timer_ = 0;
  DatagramPtr udp_;
  Socket udpSocket_ = kInvalidSocket;
  Endpoint relay_;
  bool started_ = false;
  bool established_ = false;
  bool closed_ = false;
  DatagramQueue sendQueue_{kSendQueue};
  DatagramQueue recvQueue_{kRecvQueue};
  ReadyCallback ready_;
};

}  // namespace quor
