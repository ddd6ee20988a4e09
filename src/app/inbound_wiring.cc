#include "app/inbound_wiring.h"

#include "app/dns_wiring.h"
#include "config/profile_syntax.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "outbound/outbound.h"
#include "rules/hot_router.h"

namespace quor::app {

uint32_t blockQuicMode(const Config& config) {
  int32_t v = config.general.blockQuic;
  return v == GeneralCfg::kBlockQuicOn ? 1 : v == GeneralCfg::kBlockQuicOff ? 2 : 0;
}

UdpNat::RouteFn makeUdpRouteFunction(Dispatcher& dispatcher, HotRouter& router, Outbound* const& udpOverride) {
  return [&dispatcher, &router, &udpOverride](const Endpoint& target, UdpNat::RouteInfo& info,
                                              const ProcessCtx& ctx) -> PacketDialer* {
    if (dispatcher.isMitmHost(target)) return nullptr;
    if (Outbound* ob = udpOverride; ob && router.mode() == RouteMode::Rule) {
      info.policy = std::string(ob->name());
      info.rule = "udp-outbound";
      return ob->packetDialer();
    }
    ProcessCtx c = ctx;
    c.sourceIp = info.sourceIp;
    Router::MatchInfo mi;
    Router::LookupFlags flags;
    std::string policy(router.matchWithFlags(target, info.inbound, &mi, &flags, c));
    if (flags.needProcess && !ctx.processKnown) {
      info.needProcess = true;
      info.processCache = dispatcher.processCache;
      return nullptr;
    }
    if (flags.needProcess || flags.needDns) policy = std::string(router.match(target, info.inbound, &mi, c));
    info.policy = policy;
    info.rule = std::string(mi.rule);
    info.ruleValue = std::string(mi.value);
    Outbound* ob = dispatcher.findOutbound(policy);
    return ob ? ob->packetDialer() : nullptr;
  };
}

void dispatchListenerConnection(Dispatcher& dispatcher, const Endpoint& target, StreamPtr stream,
                                std::string_view inbound, Inbound::Completion done, std::vector<uint8_t> preface) {
  // The dispatcher reads the client's address from the stream itself.
  dispatcher.dispatch(target, std::move(stream), std::string(inbound), std::move(done), {}, {}, nullptr,
                      std::move(preface));
}

bool startListener(ListenerContext& ctx, std::string_view listen, const ProxyAuthCfg& auth, Mixed::Mode mode,
                   std::string_view name) {
  if (listen.empty()) return true;
  const bool hasUser = !auth.username.empty(), hasPass = !auth.password.empty();
  if (hasUser != hasPass) {
    logError("{}: username and password must both be set (got only {})", name, hasUser ? "username" : "password");
    return false;
  }
  if (hasUser && (auth.username.size() > 255 || auth.password.size() > 255 ||
                  auth.username.find(':') != std::string::npos)) {
    logError("{}: username/password must be at most 255 bytes and username must not contain ':'", name);
    return false;
  }
  std::string host;
  uint16_t port = 0;
  if (!parseHostPort(listen, host, port)) {
    logError("{} address format error: {}", name, listen);
    return false;
  }
  if (ctx.config.general.allowLan == GeneralCfg::kAllowLanFalse && !isLoopbackHost(host)) {
    logWarn("[General] allow-lan = false: {} listen address narrowed from {} to 127.0.0.1:{} (LAN cannot reach "
            "this proxy port; remove allow-lan or set it to true to allow)",
            name, listen, port);
    host = "127.0.0.1";
  }
  auto m = std::make_unique<Mixed>(ctx.loop, host, port, std::string(name), mode);
  m->username = auth.username;
  m->password = auth.password;
  m->udpRoute = ctx.udpRoute;
  m->resolver = ctx.resolver;
  m->connTable = ctx.connTable;
  m->blockQuic = ctx.blockQuic;
  Dispatcher& d = ctx.dispatcher;
  Error e = m->start([&d](const Endpoint& target, StreamPtr s, std::string_view in, Inbound::Completion done,
                          std::vector<uint8_t> preface) {
    dispatchListenerConnection(d, target, std::move(s), in, std::move(done), std::move(preface));
  });
  if (e != Error::Ok) {
    std::string_view why = m->startFailure().empty() ? errorName(e) : std::string_view(m->startFailure());
    logError("inbound '{}' failed to start: {}", name, why);
    return false;
  }
  ctx.inbounds.push_back(std::move(m));
  return true;
}

bool startProxyListeners(ListenerContext& ctx) {
  const GeneralCfg& g = ctx.config.general;
  return startListener(ctx, g.socksListen, g.socksAuth, Mixed::Mode::Socks5, "socks-in") &&
         startListener(ctx, g.httpListen, g.httpAuth, Mixed::Mode::Http, "http-in") &&
         startListener(ctx, g.mixedListen, g.mixedAuth, Mixed::Mode::Mixed, "mixed-in");
}

std::unique_ptr<UdpNat> makeDnsInNat(EventLoop& loop, PacketDialer* dialer, DnsSetup& dns, UdpNat::RouteFn route,
                                     ConnTable* connTable) {
  DnsSetup* setup = &dns;
  auto nat = std::make_unique<UdpNat>(
      loop, dialer,
      [setup](std::string_view, const Endpoint& client, const Packet& p) {
        onDnsInReply(*setup, client, p.from, p.payload);
      },
      UdpNat::dnsLimits());
  if (route) nat->setRoute(std::move(route));
  nat->setConnTable(connTable);
  return nat;
}

}  // namespace quor::app
