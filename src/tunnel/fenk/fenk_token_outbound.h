// The policy of a Fenk server in token mode: every TCP connection is one
// HTTP/2 CONNECT on a shared TLS 1.3 connection, authorized by a token bound
// to that TLS session and answered with the server's proof. A new
// connection is dialed only when none has room, one dial at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/event_loop.h"
#include "outbound/outbound.h"
#include "tunnel/fenk/fenk_keys.h"
#include "tunnel/fenk/fenk_token_stream.h"

namespace quor {

class FenkTokenOutbound final : public Outbound {
 public:
  static constexpr uint32_t kAnswerTimeoutMs = 15000;
  static constexpr std::string_view kUdpHost = "udp.fenk.invalid";
  static constexpr uint16_t kUdpPort = 443;

  struct Config {
    fenk::Key psk{};
    std::string user;
    bool waitAck = false;
    std::vector<uint16_t> hopPorts;
  };
  using ConnDone = std::function<void(std::shared_ptr<FenkConn>, Error)>;

  FenkTokenOutbound(EventLoop& loop, Dialer* tlsDialer, Endpoint server, Config config, std::string name);
  ~FenkTokenOutbound() override;

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }
  void dropSessions() override;
  void retire() override { dropSessions(); }

  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }
  // The UDP CONNECT, always completing after the answer and its proof.
  void dialUdp(Completion done);
  void acquire(ConnDone done);
  void open(const std::shared_ptr<FenkConn>& conn, const Endpoint& target, bool wait, Completion done);

  const fenk::CarrierKeys& carrierKeys() const { return keys_; }
  const fenk::UserKeys& userKeys() const { return userKeys_; }
  const H2Settings& settings() const { return settings_; }
  std::shared_ptr<bool> alive() const { return alive_; }
  size_t connectionCount() const { return conns_.size(); }

 private:
  struct PendingOpen {
    std::unique_ptr<FenkTokenStream> stream;
    Completion done;
    uint64_t timer = 0;
  };

  std::shared_ptr<FenkConn> pickConn();
  void onCarrier(Result<StreamPtr> r);
  void finishOpen(uint64_t id, Error result);

  EventLoop& loop_;
  Dialer* tlsDialer_;
  Endpoint server_;
  fenk::CarrierKeys keys_;
  fenk::UserKeys userKeys_;
  bool waitAck_;
  std::vector<uint16_t> hopPorts_;
  std::string name_;
  H2Settings settings_;
  PacketDialer* packetDialer_ = nullptr;
  std::list<std::shared_ptr<FenkConn>> conns_;
  bool connecting_ = false;
  std::vector<ConnDone> waiters_;
  uint64_t nextOpenId_ = 1;
  std::unordered_map<uint64_t, PendingOpen> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor
