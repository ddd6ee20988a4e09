#include "quicproxy/masque/masque_ip_outbound.h"

#include "dns/dns_resolver.h"
#include "quicproxy/masque/masque_ip_datagram.h"

namespace quor {

namespace {

// A DNS client whose UDP sockets come from the tunnel's stack, so lookups
// travel through the tunnel.
std::shared_ptr<Resolver> tunnelResolver(EventLoop& loop, const std::shared_ptr<MasqueIpTunnel>& tunnel,
                                         std::vector<Endpoint> servers) {
  DnsResolver::Options o;
  o.udpServers = std::move(servers);
  std::weak_ptr<MasqueIpTunnel> weak = tunnel;
  o.socketFactory = [weak](bool ipv6) -> DatagramPtr {
    auto t = weak.lock();
    if (!t || ipv6 || t->state() != MasqueIpTunnel::State::Ready || !t->stack()) return nullptr;
    return t->stack()->openUdp(t);
  };
  return std::make_shared<DnsResolver>(loop, std::move(o));
}

}  // namespace

MasqueIpOutbound::MasqueIpOutbound(EventLoop& loop, std::shared_ptr<MasqueIpTunnel> tunnel, Resolver* mainResolver,
                                   std::vector<Endpoint> dnsServers, std::string name, bool udp, bool quicCapable,
                                   std::shared_ptr<PacketDialer> underlying)
    : tunnel_(std::move(tunnel)), name_(std::move(name)) {
  if (!dnsServers.empty())
    resolver_ = tunnelResolver(loop, tunnel_, std::move(dnsServers));
  else if (mainResolver)
    resolver_ = std::shared_ptr<Resolver>(mainResolver, [](Resolver*) {});
  if (udp) packetDialer_ = std::make_unique<MasqueIpPacketDialer>(tunnel_, resolver_, std::move(underlying), quicCapable);
}

void MasqueIpOutbound::dial(const Endpoint& target, Completion done) {
  const bool byName = !target.host.empty() && resolver_;
  if (!byName) {
    if (!target.ip.empty() && target.ipv6) return done(Error::Route);
    if (target.ip.empty() && !resolver_) return done(Error::Config);
  }
  std::weak_ptr<MasqueIpTunnel> weak = tunnel_;
  auto resolver = resolver_;
  tunnel_->awaitReady([weak, resolver, target, byName, done = std::move(done)](Error e) mutable {
    if (e != Error::Ok) return done(e);
    auto t = weak.lock();
    if (!t) return done(Error::Closed);
    if (!byName) return t->connect(target, std::move(done));
    resolver->resolve(target.host, target.port,
                      [weak, target, done = std::move(done)](Result<std::vector<Endpoint>> r) mutable {
                        if (!r) return done(r.error());
                        auto t = weak.lock();
                        if (!t) return done(Error::Closed);
                        for (const Endpoint& ep : *r) {
                          if (ep.ipv6 || ep.ip.empty()) continue;
                          Endpoint to = ep;
                          to.host = target.host;
                          to.port = target.port;
                          return t->connect(to, std::move(done));
                        }
                        done(Error::Route);
                      });
  });
}

void MasqueIpOutbound::dropSessions() {
  if (tunnel_->state() != MasqueIpTunnel::State::Idle) tunnel_->fail(Error::Closed, "explicit close");
}

void MasqueIpOutbound::retire() {
  if (tunnel_->state() == MasqueIpTunnel::State::Idle || !tunnel_->stack()) return;
  if (tunnel_->stack()->activeCount() != 0 || tunnel_->waiterCount() != 0) return;
  tunnel_->setQuiet(true);
  tunnel_->fail(Error::Closed, "idle, closed on reload");
  tunnel_->setQuiet(false);
}

bool MasqueIpOutbound::probe(uint32_t timeoutMs, bool unifiedDelay, std::function<void(int)> done) {
  if (!tunnel_->stack() || tunnel_->state() == MasqueIpTunnel::State::Ready) return false;
  tunnel_->probe(timeoutMs, unifiedDelay, std::move(done));
  return true;
}

void MasqueIpPacketDialer::dial(const Endpoint&, Completion done) {
  std::weak_ptr<MasqueIpTunnel> weak = tunnel_;
  auto resolver = resolver_;
  tunnel_->awaitReady([weak, resolver, done = std::move(done)](Error e) mutable {
    if (e != Error::Ok) return done(e);
    auto t = weak.lock();
    if (!t) return done(Error::Closed);
    DatagramPtr socket = t->stack()->openUdp(t);
    if (!socket) return done(Error::Mem);
    done(DatagramPtr(std::make_unique<MasqueIpDatagram>(std::move(socket), resolver)));
  });
}

bool MasqueIpPacketDialer::suitsQuic() const {
  if (!quicCapable_) return false;
  return !underlying_ || underlying_->suitsQuic();
}

}  // namespace quor
