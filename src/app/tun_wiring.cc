#include "app/tun_wiring.h"

#include "app/dns_wiring.h"

#include <algorithm>
#include <cstring>

#include "core/egress_binding.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "dns/dns_message.h"
#include "dns/dns_query_log.h"
#include "dns/dns_tcp_hijack.h"
#include "dns/fake_ip_pool.h"

namespace quor::app {
namespace {

UdpNat::Limits tunInLimits(uint32_t blockQuic) {
  UdpNat::Limits l;
  l.maxSessions = 1024;  // the whole machine's UDP: 600 concurrent flows must fit
  l.idleMs = 60000;
  l.maxInflightResolves = 256;
  l.blockQuic = blockQuic;
  l.closeWhenReplied = false;
  return l;
}

void probeIpv6Egress(TunState& tun) {
  if (!tun.stack) return;
  bool v = hasGlobalIpv6();
  if (!tun.probeResult || *tun.probeResult != v) {
    tun.probeResult = v;
    tun.stack->setIpv6Enabled(v);
    logInfo("[Tun] ipv6=auto: egress {} global IPv6, v6 {}", v ? "has" : "has no",
            v ? "forwarding enabled" : "set to drop (app falls back to v4)");
  }
  auto* t = &tun;
  tun.probeTimer = tun.ctx.loop->addTimer(5000, [t] {
    t->probeTimer = 0;
    probeIpv6Egress(*t);
  });
}

void onTunTcp(TunState& tun, const Endpoint& source, const Endpoint& destination, StreamPtr stream) {
  FakeIpPool* pool = tun.ctx.fakeIp ? tun.ctx.fakeIp->pool : nullptr;
  if (pool && destination.port == 53) {
    tun.hijacks.start(*tun.ctx.loop, std::move(stream), pool, tun.ctx.queryLog, source);
    return;
  }
  std::optional<Endpoint> target = tun.ctx.fakeIp ? resolveFakeTarget(*tun.ctx.fakeIp, destination) : destination;
  if (!target) return;  // stale fake IP: closing the stream refuses the connection
  tun.ctx.dispatcher->dispatch(*target, std::move(stream), "tun-in", nullptr, source, destination, nullptr, {});
}

void onTunUdp(TunState& tun, const Endpoint& source, const Endpoint& destination, std::span<const uint8_t> payload) {
  const Config& cfg = *tun.ctx.config;
  FakeIpPool* pool = tun.ctx.fakeIp ? tun.ctx.fakeIp->pool : nullptr;
  if (pool && destination.port == 53) {
    bool toTunDns = sameIpAddress(destination.ip, cfg.tun.dns);
    if (tun.lanDnsNat && !tun.lanDns.empty() && toTunDns) {
      std::string name;
      uint16_t qtype = 0, qclass = 0;
      if (parseDnsQuestion(payload, name, qtype, qclass) > 0 && isLocalDnsName(name)) {
        Endpoint up = Endpoint::fromIp(tun.lanDns, 53, tun.lanDns.find(':') != std::string::npos);
        if (tun.lanDnsNat->send("tun-lan-dns", source, up, payload, nullptr) && tun.ctx.queryLog)
          tun.ctx.queryLog->addQuery(source, payload, tun.lanDns);
        return;
      }
    }
    uint8_t answer[512];
    FakeIpAnswer told;
    size_t n = pool->answer(payload, {answer, sizeof answer}, tun.ctx.queryLog ? &told : nullptr);
    const bool fake = n > 0;
    if (!fake) n = answerLocalPtr(pool, payload, {answer, sizeof answer});
    if (n > 0) {
      tun.stack->sendUdp(source, destination, {answer, n});
      if (tun.ctx.queryLog && fake) tun.ctx.queryLog->addFakeIpAnswer(source, std::move(told));
      else if (tun.ctx.queryLog) tun.ctx.queryLog->addAnswer(source, payload, {answer, n}, "local");
      return;
    }
    if (tun.dnsNat && toTunDns) {
      Endpoint up = tun.ctx.pickRawDnsUpstream ? tun.ctx.pickRawDnsUpstream(payload) : Endpoint{};
      if (!up.ip.empty() && tun.dnsNat->send("tun-dns", source, up, payload, nullptr) && tun.ctx.queryLog)
        tun.ctx.queryLog->addQuery(source, payload, dnsServerText(up));
      return;
    }
  }
  if (tun.subnetParsed && tun.subnet.containsText(destination.ip)) return;
  std::optional<Endpoint> target = tun.ctx.fakeIp ? resolveFakeTarget(*tun.ctx.fakeIp, destination) : destination;
  if (!target) return;
  rememberSentTo(tun, source, destination, *target);
  tun.udpNat->send("tun-in", source, *target, payload, nullptr);
}

bool onEcho(TunState& tun, const Endpoint& source, const Endpoint& destination, uint16_t id, uint16_t seq,
            std::span<const uint8_t> payload) {
  FakeIpPool* pool = tun.ctx.fakeIp ? tun.ctx.fakeIp->pool : nullptr;
  if (pool && pool->contains(destination.ip)) return false;
  if (tun.subnetParsed && tun.subnet.containsText(destination.ip)) return false;
  for (const auto& p : tun.excludes)
    if (p.containsText(destination.ip)) return false;
  return tun.icmp && tun.icmp->sendEcho(source, destination, id, seq, payload);
}

bool isConfiguredUpstream(const std::vector<Endpoint>& list, const Endpoint& sender) {
  for (const auto& e : list)
    if (sameAddressAndPort(e, sender)) return true;
  return false;
}

}  // namespace

TunState::~TunState() { stopTun(*this); }

void rememberSentTo(TunState& tun, const Endpoint& client, const Endpoint& original, const Endpoint& target) {
  tun.sentTo.remember(client, original, target);
}

void rememberResolved(TunState& tun, const Endpoint& client, const Endpoint& resolved) {
  tun.sentTo.rememberResolved(client, resolved);
}

Endpoint tunReplySource(TunState& tun, const Endpoint& client, const Endpoint& sender) {
  return tun.sentTo.replySource(client, sender);
}

bool buildTunNetConfig(const Config& config, TunNetConfig& out) {
  const TunCfg& t = config.tun;
  out.address = t.address;
  out.dns = t.dns;
  out.mtu = t.mtu;
  out.autoRoute = t.autoRoute;
  out.exclude = t.exclude;
  out.address6 = t.address6;
  out.dns6 = t.dns6;
  out.setSystemDns = t.setSystemDns;
  if (t.ipv6 == "block") out.ipv6 = kTunIpv6Block;
  else if (t.ipv6 == "off") out.ipv6 = kTunIpv6Off;
  else if (t.ipv6 == "forward") out.ipv6 = kTunIpv6Forward;
  else if (t.ipv6 == "auto") out.ipv6 = kTunIpv6Auto;
  else return false;
  IpPrefix p;
  if (!t.address6.empty() && !IpPrefix::parse(t.address6, p)) {
    logError("[Tun] address6 = '{}' is invalid (must be an IPv6 CIDR, e.g. fd19::1/64)", t.address6);
    return false;
  }
  if (!t.dns6.empty() && !IpPrefix::parse(t.dns6 + "/128", p)) {
    logError("[Tun] dns6 = '{}' is invalid (must be an IPv6 address, e.g. fd19::2)", t.dns6);
    return false;
  }
  return true;
}

bool startTun(TunState& tun) {
  if (tun.stack) return true;
  TunContext& ctx = tun.ctx;
  const Config& cfg = *ctx.config;
  uint64_t t0 = monotonicMs();
  TunNetConfig net;
  if (!buildTunNetConfig(cfg, net)) {
    logError("[Tun] ipv6 = '{}' is invalid (valid: block / off / forward / auto), or address6 / dns6 is invalid",
             cfg.tun.ipv6);
    return false;
  }
  if (egressIfIndex == 0 && !cfg.tun.bindInterface.empty() && !socketHook) {
    uint32_t idx = cfg.tun.bindInterface == "auto" ? defaultEgressIfIndex()
                                                   : interfaceIndexFromText(cfg.tun.bindInterface);
    if (idx == 0 || !interfaceIndexExists(idx)) {
      logError("bind-interface invalid or detection failed: {}", cfg.tun.bindInterface);
      return false;
    }
    egressIfIndex = idx;
    logInfo("outbound bound to egress interface {} (ifIndex={})", cfg.tun.bindInterface, idx);
    if (ctx.resetConnections) {
      logInfo("[Tun] resetting connections opened before egress binding");
      ctx.resetConnections();
    } else if (ctx.resolver) {
      ctx.resolver->onNetworkChange();
    }
  }
  auto dev = createTunDevice();
  if (!dev) {
    logError("TUN device open failed (root/admin required): {}", errorName(dev.error()));
    return false;
  }
  tun.device = dev.take();
  logInfo("[Tun] timing: device ready +{}ms", monotonicMs() - t0);
  if (Error e = tun.device->configure(net); e != Error::Ok) {
    logError("TUN network configuration failed (address/routes): {}", errorName(e));
    tun.device.reset();
    return false;
  }
  logInfo("[Tun] timing: network configured +{}ms", monotonicMs() - t0);
  tun.stack = createNetStack(*ctx.loop, *tun.device);
  if (!tun.stack) {
    logError("tun: network stack creation failed");
    tun.device.reset();
    return false;
  }
  if (net.setSystemDns && net.autoRoute) {
    if (ctx.resolver) ctx.resolver->setNoSystemFallback(true);
    if (ctx.bootstrap) ctx.bootstrap->setNoSystemFallback(true);
  }
  FakeIpPool* pool = ctx.fakeIp ? ctx.fakeIp->pool : nullptr;
  tun.stack->setFakeIpRange(cfg.tun.fakeIpRange);
  tun.stack->setTunNetwork(cfg.tun.address);
  tun.ipv6Mode = net.ipv6;
  if (net.ipv6 == kTunIpv6Forward || net.ipv6 == kTunIpv6Auto) tun.stack->setIpv6Address(net.dns6);
  if (net.ipv6 == kTunIpv6Forward) tun.stack->setIpv6Enabled(true);
  tun.sentTo.setLoop(ctx.loop);
  TunState* t = &tun;
  // Whatever the device carried went with it: its programs' connections
  // cannot be answered any more, so they are closed rather than kept.
  tun.stack->setDeviceLostHandler([t] {
    if (!t->stack) return;
    logWarn("[Tun] device {} was deleted: turning the TUN off and closing its connections; turn it on again to "
            "capture traffic",
            t->device ? std::string(t->device->name()) : std::string());
    stopTun(*t);
  });
  tun.stack->enableTcp([t](const Endpoint& s, const Endpoint& d, StreamPtr st) { onTunTcp(*t, s, d, std::move(st)); });

  tun.udpNat = std::make_unique<UdpNat>(
      *ctx.loop, ctx.udpDialer,
      [t](std::string_view, const Endpoint& client, const Packet& pkt) {
        if (t->stack) t->stack->sendUdp(client, tunReplySource(*t, client, pkt.from), pkt.payload);
      },
      tunInLimits(ctx.blockQuic));
  tun.udpNat->setRoute(ctx.udpRoute);
  tun.udpNat->setConnTable(ctx.connTable);
  tun.udpNat->resolver = ctx.resolver;
  tun.udpNat->onResolved = [t](const Endpoint& client, const Endpoint& resolved) {
    rememberResolved(*t, client, resolved);
  };

  tun.subnetParsed = IpPrefix::parse(cfg.tun.address, tun.subnet);
  tun.excludes.clear();
  for (const auto& e : cfg.tun.exclude) {
    IpPrefix p;
    if (IpPrefix::parse(e, p)) tun.excludes.push_back(p);
  }
  Endpoint tunDns = Endpoint::fromIp(cfg.tun.dns, 53, false);
  if (pool) {
    if (!ctx.rawDnsUpstreams.empty()) {
      tun.dnsNat = std::make_unique<UdpNat>(
          *ctx.loop, ctx.udpDialer,
          [t, tunDns](std::string_view, const Endpoint& client, const Packet& pkt) {
            if (!t->stack || !isConfiguredUpstream(t->ctx.rawDnsUpstreams, pkt.from)) return;
            t->stack->sendUdp(client, tunDns, pkt.payload);
            if (t->ctx.queryLog) t->ctx.queryLog->addReply(client, pkt.payload);
          },
          UdpNat::dnsLimits());
      tun.dnsNat->setRoute(ctx.udpRoute);
      tun.dnsNat->setConnTable(ctx.connTable);
    } else if (!cfg.general.alwaysRealIp.empty()) {
      logWarn("[Tun] always-real-ip is configured but dns-server has no plain-IP upstream (DoH/system cannot forward "
              "raw packets) — queries for matching domains will be dropped");
    }
    if (net.setSystemDns && net.autoRoute) {
      tun.lanDns = tun.device->lanDnsServer();
      if (!tun.lanDns.empty()) logInfo("[Tun] LAN domains are answered by {}", tun.lanDns);
      tun.lanDnsNat = std::make_unique<UdpNat>(
          *ctx.loop, ctx.udpDialer,
          [t, tunDns](std::string_view, const Endpoint& client, const Packet& pkt) {
            if (!t->stack || pkt.from.port != 53 || !sameIpAddress(pkt.from.ip, t->lanDns)) return;
            t->stack->sendUdp(client, tunDns, pkt.payload);
            if (t->ctx.queryLog) t->ctx.queryLog->addReply(client, pkt.payload);
          },
          UdpNat::dnsLimits());
      tun.lanDnsNat->setConnTable(ctx.connTable);
    }
  }
  tun.stack->enableUdp(
      [t](const Endpoint& s, const Endpoint& d, std::span<const uint8_t> p) { onTunUdp(*t, s, d, p); });
  tun.icmp = std::make_unique<IcmpEchoForwarder>(
      *ctx.loop, [t](const Endpoint& src, const Endpoint& dst, uint16_t id, uint16_t seq, uint8_t ttl,
                     std::span<const uint8_t> payload) {
        if (t->stack) t->stack->writeIcmpEchoReply(src, dst, id, seq, ttl, payload);
      });
  tun.stack->setIcmpEchoHandler([t](const Endpoint& s, const Endpoint& d, uint16_t id, uint16_t seq,
                                    std::span<const uint8_t> p) { return onEcho(*t, s, d, id, seq, p); });
  if (net.ipv6 == kTunIpv6Auto) {
    tun.probeResult.reset();
    probeIpv6Egress(tun);
  }
  logInfo("TUN inbound enabled (device {}, TCP+UDP{}) +{}ms", tun.device->name(), pool ? "+Fake-IP" : "",
          monotonicMs() - t0);
  return true;
}

void stopTun(TunState& tun) {
  if (!tun.stack) return;
  TunContext& ctx = tun.ctx;
  if (tun.probeTimer) ctx.loop->cancelTimer(tun.probeTimer);
  tun.probeTimer = 0;
  if (ctx.resolver) ctx.resolver->setNoSystemFallback(false);
  if (ctx.bootstrap) ctx.bootstrap->setNoSystemFallback(false);
  size_t closed = 0;
  if (ctx.connTable) {
    for (const auto& e : ctx.connTable->active())
      if (e.meta.inbound == "tun-in" && ctx.connTable->closeById(e.id)) ++closed;
  }
  tun.hijacks.clear();
  tun.udpNat.reset();
  tun.dnsNat.reset();
  tun.lanDnsNat.reset();
  tun.lanDns.clear();
  tun.icmp.reset();
  tun.stack.reset();
  tun.device.reset();
  tun.sentTo.clear();
  egressIfIndex = 0;
  logInfo("TUN inbound stopped ({} in-flight connection(s) closed)", closed);
}

TunContext makeTunContext(const Config& config, EventLoop& loop, DnsSetup& dns, Dispatcher& dispatcher,
                          ConnTable& connTable, FakeIpContext& fakeIp, PacketDialer* udpDialer,
                          UdpNat::RouteFn udpRoute, uint32_t blockQuic) {
  TunContext c;
  c.config = &config;
  c.loop = &loop;
  c.resolver = dns.policy.get();
  c.bootstrap = dns.bootstrap.get();
  c.dispatcher = &dispatcher;
  c.connTable = &connTable;
  c.queryLog = &dns.queryLog;
  c.fakeIp = &fakeIp;
  c.udpDialer = udpDialer;
  c.udpRoute = std::move(udpRoute);
  c.blockQuic = blockQuic;
  c.rawDnsUpstreams = dns.distinctPlain;
  DnsSetup* d = &dns;
  c.pickRawDnsUpstream = [d](ByteSpan query) { return pickRawDnsUpstream(*d, query); };
  return c;
}

TunStatus tunStatus(const TunState& tun) {
  TunStatus s;
  if (tun.stack) {
    s.enabled = true;
    s.ipv6 = tun.ipv6Mode;
    s.ipv6Forwarding = tun.stack->ipv6Enabled();
    if (tun.ipv6Mode == kTunIpv6Auto) s.ipv6Egress = tun.probeResult;
    return s;
  }
  TunNetConfig net;
  if (tun.ctx.config) buildTunNetConfig(*tun.ctx.config, net);
  s.ipv6 = net.ipv6;
  return s;
}

}  // namespace quor::app
