// The UDP path of a Fenk proxy on the tcp carrier: every datagram goes to
// the server in plain UDP inside one session per FenkDatagram, opened on
// first use, probed for the granted size and checked for liveness.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "core/resolver.h"
#include "tunnel/fenk/fenk_udp_codec.h"

namespace quor {

class FenkPacketDialer final : public PacketDialer {
 public:
  struct Config {
    fenk::Key psk{};
    std::string user;
    std::vector<uint16_t> hopPorts;
    uint16_t udpPayload = 0;  // 0: the default
    std::shared_ptr<PacketDialer> underlying;
    bool viaChain = false;
  };
  static constexpr uint16_t kDefaultLimit = 1352;

  // Shared by the dialer and every datagram it made: a limit learned or a
  // fallback decided by one holds for all.
  struct Shared {
    Resolver* resolver = nullptr;
    Endpoint server;
    std::vector<uint16_t> hopPorts;
    fenk::CarrierKeys keys;
    fenk::UserKeys userKeys;
    uint16_t payloadLimit = kDefaultLimit;
    uint64_t fallbackUntil = 0;
    uint16_t lastLimit = 0;
    std::string name;
    std::shared_ptr<PacketDialer> underlying;
    bool viaChain = false;
  };

  FenkPacketDialer(EventLoop& loop, Resolver* resolver, Endpoint server, Config config, std::string name);
  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override;

 private:
  EventLoop& loop_;
  std::shared_ptr<Shared> shared_;
};

class FenkDatagram final : public Datagram {
 public:
  FenkDatagram(EventLoop& loop, std::shared_ptr<FenkPacketDialer::Shared> shared);
  ~FenkDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

 private:
  struct Handshake;
  struct Session;
  using Item = std::pair<Endpoint, fenk::Bytes>;

  void sendOnSession(const Endpoint& target, fenk::ByteSpan payload);
  void startHandshake();
  void openHandshake(const Endpoint& server);
  void attachHandshake(DatagramPtr socket);
  void sendHello();
  void onReadable();
  void onHandshakeReadable();
  void onSessionReadable();
  void tick();
  void sendPing();
  void dropSession();
  void failHandshake(const char* reason);
  void closeHandshake();
  void detach(Datagram& socket, bool watched);

  EventLoop& loop_;
  std::shared_ptr<FenkPacketDialer::Shared> shared_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Session> session_;
  std::unique_ptr<Handshake> handshake_;
  uint64_t lastSend_ = 0;
  uint64_t tickTimer_ = 0;
  uint64_t generation_ = 0;
  int pingMode_ = 0;  // 1 path probe, 2 liveness check
  int pingTries_ = 0;
  size_t probeSize_ = 0;
  uint8_t pingNonce_[8] = {};
  uint64_t pingTimer_ = 0;
  std::deque<Item> queued_;
  std::deque<Item> received_;
  ReadyCallback ready_;
};

}  // namespace quor
