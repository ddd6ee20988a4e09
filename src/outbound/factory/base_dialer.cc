#include "outbound/factory/base_dialer.h"

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/tcp_dialer.h"
#include "outbound/udp_dialer.h"
#include "dns/dns_resolver.h"
#include "outbound/dialer_adapters.h"
#include "outbound/factory/proxy_params.h"

namespace quor {

ProxySlot::ProxySlot() = default;
ProxySlot::~ProxySlot() = default;
ProxySlot::ProxySlot(ProxySlot&&) noexcept = default;
ProxySlot& ProxySlot::operator=(ProxySlot&&) noexcept = default;

std::string underlyingPolicyOf(const OutboundCfg& entry) {
  std::string chain = entryParam(entry, "underlying-proxy");
  if (chain.empty()) chain = entryParam(entry, "dialer-proxy");
  if (chain == "DIRECT" || chain == "REJECT") chain.clear();
  return chain;
}

namespace {

void addStaticHosts(const Config& config, DnsResolver& r) {
  for (const auto& [name, value] : config.hosts) {
    uint8_t a[16];
    bool v6 = false;
    if (name.find('*') == std::string::npos && parseIp(value, a, v6)) r.addHost(name, value, v6);
  }
}

}  // namespace

Dialer& buildBaseDialer(const BuildContext& ctx, const Config& config, const OutboundCfg& entry, ProxySlot& slot) {
  const std::string iface = entryParam(entry, "interface");
  IpVersion ipv = IpVersion::Dual;
  if (!parseIpVersion(entryParam(entry, "ip-version"), ipv)) ipv = IpVersion::Dual;
  const std::string chain = underlyingPolicyOf(entry);
  const bool direct = entry.type == "direct";

  if (chain.empty()) {
    if (!iface.empty()) {
      // Interfaces are named or numbered on this platform; both bind.
      const bool fallback = paramNotFalse(entry, "interface-fallback");
      const bool dnsBound = paramNotFalse(entry, "interface-dns");
      slot.resolver.reset();
      if (dnsBound) {
        if (ctx.plainUdp.empty() && ctx.plainTcp.empty()) {
          logWarn("outbound '{}' has interface-dns but there are no bindable UDP/TCP DNS upstreams (DoH/system not "
                  "supported); its DNS uses the default path",
                  entry.name);
        } else {
          DnsUpstreams u;
          u.udpServers = ctx.plainUdp;
          u.tcpServers = ctx.plainTcp;
          u.ipv6 = config.general.enableIpv6;
          u.cacheSize = 256;
          u.interfaceName = iface;
          u.interfaceFallback = fallback;
          u.group = entry.name;
          slot.resolver = std::make_unique<DnsResolver>(*ctx.loop, std::move(u));
          addStaticHosts(config, *slot.resolver);
          if (ctx.queryLog) slot.resolver->setQueryLog(ctx.queryLog);
        }
      }
      Resolver& r = slot.resolver ? static_cast<Resolver&>(*slot.resolver) : *ctx.mainResolver;
      slot.tcpDialer = std::make_unique<TcpDialer>(*ctx.loop, r);
      slot.tcpDialer->interfaceName = iface;
      slot.tcpDialer->interfaceFallback = fallback;
      slot.tcpDialer->ipVersion = ipv;
      if (slot.resolver) slot.resolver->setTcpDialer(slot.tcpDialer.get());
      logInfo("outbound '{}' bound to interface '{}' (unavailable: {}, DNS: {} this interface)", entry.name, iface,
              fallback ? "fall back to default" : "fail immediately", slot.resolver ? "also via" : "not via");
      return *slot.tcpDialer;
    }
    if (ipv != IpVersion::Dual) {
      Resolver& r = direct ? *ctx.policyResolver : *ctx.mainResolver;
      slot.tcpDialer = std::make_unique<TcpDialer>(*ctx.loop, r);
      slot.tcpDialer->ipVersion = ipv;
      logDebug("outbound '{}' ip-version={}", entry.name, entryParam(entry, "ip-version"));
      return *slot.tcpDialer;
    }
    return direct ? *ctx.directTcp : *ctx.proxyTcp;
  }
  if (!iface.empty())
    logWarn("outbound '{}' has underlying-proxy; interface='{}' does not apply to the hop to the server (that hop "
            "goes through '{}')",
            entry.name, iface, chain);
  if (ipv != IpVersion::Dual)
    logWarn("outbound '{}' has underlying-proxy; ip-version does not apply to the hop to the server (that hop goes "
            "through '{}')",
            entry.name, chain);
  slot.chainDialer = std::make_unique<ChainDialer>(ctx.lookup, chain, entry.name);
  logInfo("outbound '{}' connects to server via underlying proxy '{}'", entry.name, chain);
  return *slot.chainDialer;
}

Dialer* acquireBaseDialer(const BuildContext& ctx, const Config& config, const OutboundCfg& entry, ProxySlot& slot) {
  if (slot.baseDialer) return slot.baseDialer;
  Dialer* d = &buildBaseDialer(ctx, config, entry, slot);
  if (ctx.trace && ctx.trace->wrap) {
    const std::string chain = underlyingPolicyOf(entry);
    Resolver* r = nullptr;
    if (chain.empty())
      r = slot.resolver ? slot.resolver.get() : entry.type == "direct" ? ctx.policyResolver : ctx.mainResolver;
    if (auto traced = ctx.trace->wrap(*d, chain.empty() ? 0 : 1, chain, r)) {
      d = traced.get();
      slot.traceDialers.push_back(std::move(traced));
    }
  }
  slot.baseDialer = d;
  return slot.baseDialer;
}

std::shared_ptr<PacketDialer> buildPacketDialerChain(const BuildContext& ctx, const OutboundCfg& entry,
                                                     ProxySlot& slot) {
  const std::string chain = underlyingPolicyOf(entry);
  if (chain.empty()) return nullptr;
  if (!slot.chainPacketDialer) slot.chainPacketDialer = std::make_shared<ChainPacketDialer>(ctx.lookup, chain, entry.name);
  return slot.chainPacketDialer;
}

}  // namespace quor
