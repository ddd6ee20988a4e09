// The MASQUE policy in CONNECT-UDP ("flow") mode over the shared client:
// each TCP connection is a plain HTTP/3 CONNECT, and UDP (when on) goes
// through MasquePacketDialer's datagrams.
#pragma once

#include <memory>
#include <string>

#include "outbound/outbound.h"
#include "quicproxy/masque/masque_client.h"

namespace quor {

class MasquePacketDialer final : public PacketDialer {
 public:
  explicit MasquePacketDialer(std::shared_ptr<MasqueClient> client) : client_(std::move(client)) {}
  // One MasqueDatagram serves every target; it is handed out inside the call.
  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override;

 private:
  std::shared_ptr<MasqueClient> client_;
};

class MasqueOutbound final : public Outbound {
 public:
  MasqueOutbound(std::shared_ptr<MasqueClient> client, std::string name);
  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_.get(); }
  void dropSessions() override { client_->closeSession(); }

  const std::shared_ptr<MasqueClient>& client() const { return client_; }

 private:
  std::shared_ptr<MasqueClient> client_;
  std::string name_;
  std::unique_ptr<MasquePacketDialer> packetDialer_;
};

// host:port for a named target, else address:port ([v6]:port).
std::string connectAuthority(const Endpoint& target);

}  // namespace quor
