// The Hysteria2 policy: TCP through the shared client's streams, UDP (when
// configured) through its packet dialer.
#pragma once

#include <memory>
#include <string>

#include "outbound/outbound.h"
#include "quicproxy/hy2/hy2_client.h"

namespace quor {

class Hy2PacketDialer final : public PacketDialer {
 public:
  explicit Hy2PacketDialer(std::shared_ptr<Hy2Client> client) : client_(std::move(client)) {}
  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override;

 private:
  std::shared_ptr<Hy2Client> client_;
};

class Hy2Outbound final : public Outbound {
 public:
  Hy2Outbound(std::shared_ptr<Hy2Client> client, std::string name);
  void dial(const Endpoint& target, Completion done) override { client_->openTcp(target, std::move(done)); }
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_.get(); }
  void dropSessions() override { client_->dropSession(); }
  const Hy2Client& client() const { return *client_; }

 private:
  std::shared_ptr<Hy2Client> client_;
  std::string name_;
  std::unique_ptr<Hy2PacketDialer> packetDialer_;
};

}  // namespace quor
