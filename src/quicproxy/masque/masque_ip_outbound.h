// The MASQUE policy in CONNECT-IP ("ip") mode: TCP dials become connections
// of the tunnel's client stack, UDP sessions become MasqueIpDatagrams over
// one UDP socket of that stack. Names are resolved through the tunnel (a DNS
// client on the stack's sockets) when DNS servers are configured, else by
// the main resolver; only IPv4 is carried.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/resolver.h"
#include "outbound/outbound.h"
#include "quicproxy/masque/masque_ip_tunnel.h"

namespace quor {

class MasqueIpPacketDialer final : public PacketDialer {
 public:
  MasqueIpPacketDialer(std::shared_ptr<MasqueIpTunnel> tunnel, std::shared_ptr<Resolver> resolver,
                       std::shared_ptr<PacketDialer> underlying, bool quicCapable)
      : tunnel_(std::move(tunnel)), resolver_(std::move(resolver)), underlying_(std::move(underlying)),
        quicCapable_(quicCapable) {}
  // One datagram serves every destination; the target is not used.
  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override;

 private:
  std::shared_ptr<MasqueIpTunnel> tunnel_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<PacketDialer> underlying_;
  bool quicCapable_;
};

class MasqueIpOutbound final : public Outbound {
 public:
  MasqueIpOutbound(EventLoop& loop, std::shared_ptr<MasqueIpTunnel> tunnel, Resolver* mainResolver,
                   std::vector<Endpoint> dnsServers, std::string name, bool udp, bool quicCapable,
                   std::shared_ptr<PacketDialer> underlying);
  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_.get(); }
  void dropSessions() override;
  bool probe(uint32_t timeoutMs, bool unifiedDelay, std::function<void(int)> done) override;
  void retire() override;

  const std::shared_ptr<MasqueIpTunnel>& tunnel() const { return tunnel_; }

 private:
  std::shared_ptr<MasqueIpTunnel> tunnel_;
  std::shared_ptr<Resolver> resolver_;
  std::string name_;
  std::unique_ptr<MasqueIpPacketDialer> packetDialer_;
};

}  // namespace quor
