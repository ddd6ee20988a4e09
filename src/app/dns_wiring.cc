#include "app/dns_wiring.h"

#include <algorithm>

#include "config/profile_syntax.h"
#include "core/ascii.h"
#include "core/ip_addr.h"
#include "core/log.h"

namespace quor::app {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Host of a DoH URL, lower-case; empty for IP literals.
std::string dohHostName(std::string_view url) {
  size_t p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  if (!rest.empty() && rest[0] == '[') return "";
  size_t end = rest.find_first_of(":/");
  std::string host = toLowerAscii(rest.substr(0, end));
  uint8_t addr[16];
  bool v6 = false;
  if (host.empty() || parseIp(host, addr, v6)) return "";
  return host;
}

std::vector<std::string> withoutEmpty(std::vector<std::string> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](auto& s) { return s.empty(); }), v.end());
  return v;
}

std::unique_ptr<DnsResolver> makeResolver(EventLoop& loop, const DnsUpstreams& u, DnsRecentLog* log) {
  DnsUpstreams copy = u;
  auto r = std::make_unique<DnsResolver>(loop, std::move(copy));
  r->setQueryLog(log);
  return r;
}

}  // namespace

std::string hostServerList(std::string_view value) {
  std::string_view rest = value.substr(std::min<size_t>(7, value.size()));
  std::string out;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t comma = rest.find(',', start);
    std::string item = trimSpace(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start));
    if (!item.empty()) {
      if (!out.empty()) out += ", ";
      out += item;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void attachDohDialer(const DohDialerPair& dialers, DnsUpstreams& upstreams) {
  if (upstreams.dohUrls.empty()) return;
  upstreams.dohDialer = startsWith(upstreams.dohUrls.front(), "https://") ? dialers.tls : dialers.tcp;
  if (!upstreams.dohDialer) upstreams.dohUrls.clear();
}

void applyHostTable(const Config& config, DnsResolver* resolver, bool warn) {
  if (!resolver) return;
  for (auto& [name, value] : config.hosts) {
    if (startsWith(value, "server:")) continue;
    if (name.find('*') != std::string::npos) continue;
    uint8_t addr[16];
    bool v6 = false;
    if (parseIp(value, addr, v6)) resolver->addHost(name, value, v6);
    else if (warn) logWarn("[Host] '{} = {}' is not an IP address, skipped", name, value);
  }
}

void reapplyHostTable(const Config& config, DnsResolver* resolver) {
  if (!resolver) return;
  resolver->clearHosts();
  applyHostTable(config, resolver, true);
}

void applyHostServers(DnsRules* rules, const Config& config) {
  if (!rules) return;
  rules->clearHostServers();
  for (auto& [name, value] : config.hosts) {
    DnsTarget target;
    if (startsWith(value, "server:")) {
      auto found = rules->findGroup(hostServerList(value));
      if (!found) {
        logWarn("[Host] '{} = {}': this DNS server was not set up at startup (new server: entries take effect after "
                "a restart), skipped",
                name, value);
        continue;
      }
      target = *found;
    } else {
      uint8_t addr[16];
      bool v6 = false;
      if (!parseIp(value, addr, v6)) continue;
      if (name.find('*') != std::string::npos) {
        target.kind = 2;
        target.address = value;
        target.ipv6 = v6;
      }
    }
    if (!rules->setHostServer(name, target))
      logWarn("[Host] '{}': only full domain names and *.domain wildcards are supported, skipped", name);
  }
}

std::unique_ptr<DnsSetup> buildDns(EventLoop& loop, const Config& config, const DnsViaFunction& via) {
  auto dns = std::make_unique<DnsSetup>();
  const GeneralCfg& g = config.general;

  // 1. Default upstreams.
  std::vector<std::string> servers = g.dnsServer;
  servers.insert(servers.end(), g.encryptedDnsServer.begin(), g.encryptedDnsServer.end());
  dns->defaultUpstreams = buildDnsUpstreams(withoutEmpty(servers), config, "dns-server");
  if (!dns->defaultUpstreams.configured()) {
    logWarn("no usable dns-server configured, falling back to system resolver");
    dns->defaultUpstreams.useSystem = true;
  }

  // 2. [DNS Server] groups.
  std::unordered_set<std::string> taken;
  for (auto& [name, list] : config.dnsServers) {
    if (name == "default") {
      logWarn("[DNS Server] 'default' is reserved for dns-server / encrypted-dns-server, skipped");
      continue;
    }
    if (taken.count(name)) {
      logWarn("[DNS Server] '{}' is defined twice; the first one is used", name);
      continue;
    }
    std::string via;
    auto rest = takeViaOption(list, via);
    if (via == "DIRECT") via.clear();
    DnsUpstreams u = buildDnsUpstreams(rest, config, "[DNS Server] " + name);
    if (!u.configured()) {
      logWarn("[DNS Server] '{}' has no usable upstream, skipped (rules pointing to it are dropped)", name);
      continue;
    }
    if (!via.empty() && !u.udpServers.empty())
      logWarn("[DNS Server] '{}': via= only applies to DoH and tcp:// upstreams; its plain UDP upstreams connect "
              "directly",
              name);
    u.group = name;
    dns->groups.push_back({name, std::move(u), via});
    taken.insert(name);
  }

  // 3. [Host] server lists become implicit groups named by their list.
  for (auto& [name, value] : config.hosts) {
    if (!startsWith(value, "server:")) continue;
    std::string servers = hostServerList(value);
    if (servers == "default" || taken.count(servers)) continue;
    std::vector<std::string> items;
    for (auto& s : splitList(servers)) items.push_back(s);
    DnsUpstreams u = buildDnsUpstreams(items, config, "[Host] " + name);
    if (!u.configured()) {
      logWarn("[Host] '{} = {}' has no usable upstream, skipped", name, value);
      continue;
    }
    u.group = servers;
    dns->groups.push_back({servers, std::move(u), ""});
    taken.insert(servers);
  }

  // 4. The bootstrap resolver, for the DoH servers' own names.
  bool anyDoh = !dns->defaultUpstreams.dohUrls.empty();
  for (auto& grp : dns->groups) anyDoh = anyDoh || !grp.upstreams.dohUrls.empty();
  if (anyDoh) {
    DnsUpstreams b;
    b.ipv6 = g.enableIpv6;
    std::string host;
    uint16_t port = 53;
    uint8_t addr[16];
    bool v6 = false;
    if (parseIp(g.dnsBootstrap, addr, v6)) {
      b.udpServers.push_back(Endpoint::fromIp(g.dnsBootstrap, 53, v6));
    } else if (!g.dnsBootstrap.empty() && parseHostPort(g.dnsBootstrap, host, port) && parseIp(host, addr, v6)) {
      b.udpServers.push_back(Endpoint::fromIp(host, port, v6));
    } else {
      if (!g.dnsBootstrap.empty())
        logWarn("dns-bootstrap '{}' is not an IP; using dns-server IP upstreams instead", g.dnsBootstrap);
      b.udpServers = dns->defaultUpstreams.udpServers;
      b.tcpServers = dns->defaultUpstreams.tcpServers;
      if (!b.udpServers.empty() || !b.tcpServers.empty()) b.useSystem = dns->defaultUpstreams.useSystem;
    }
    dns->bootstrap = makeResolver(loop, b, &dns->recent);
    applyHostTable(config, dns->bootstrap.get(), false);
    dns->bootstrapTcp = std::make_unique<TcpDialer>(loop, *dns->bootstrap);
    dns->bootstrap->setTcpDialer(dns->bootstrapTcp.get());
    dns->dohTls = TlsDialer::overTrustStore(loop, *dns->bootstrapTcp);
    if (!dns->dohTls) logWarn("[dns] DoH TLS dialer creation failed, https DoH disabled");
    DohDialerPair pair{dns->dohTls.get(), dns->bootstrapTcp.get()};
    attachDohDialer(pair, dns->defaultUpstreams);
    for (auto& grp : dns->groups) attachDohDialer(pair, grp.upstreams);
  }

  // 5. via= dialers: DoH and tcp:// of such a group go through its policy.
  ProxiedDohContext proxied{loop, dns->ownedDialers};
  for (auto& grp : dns->groups) {
    if (grp.via.empty() || !via) continue;
    grp.viaDialer = via(grp);
    if (grp.viaDialer) attachProxiedDohDialer(proxied, *grp.viaDialer, grp.upstreams);
  }

  // 6. Follow-outbound mode: the other DoH sets connect where [Rule] says.
  if (g.encryptedDnsFollowOutboundMode) {
    dns->followDialer = std::make_unique<DeferredDialer>();
    attachProxiedDohDialer(proxied, *dns->followDialer, dns->defaultUpstreams);
    for (auto& grp : dns->groups)
      if (grp.via.empty()) attachProxiedDohDialer(proxied, *dns->followDialer, grp.upstreams);
    logInfo("[dns] encrypted-dns-follow-outbound-mode: DoH connections follow [Rule]");
  }

  if (anyDoh) {
    // 7. DoH host names.
    auto addHosts = [&](const DnsUpstreams& u) {
      for (auto& url : u.dohUrls)
        if (auto h = dohHostName(url); !h.empty()) dns->dohHostNames.insert(h);
    };
    addHosts(dns->defaultUpstreams);
    for (auto& grp : dns->groups) addHosts(grp.upstreams);
  }

  // 8. Copies for the outbound builders.
  dns->plainUdp = dns->defaultUpstreams.udpServers;
  dns->plainTcp = dns->defaultUpstreams.tcpServers;

  // 10. Default resolver with the static hosts.
  dns->defaultResolver = makeResolver(loop, dns->defaultUpstreams, &dns->recent);
  applyHostTable(config, dns->defaultResolver.get(), true);

  // 11. Groups, their resolvers, [Host] servers and the [DNS Rule] lines.
  for (auto& grp : dns->groups) {
    dns->rules.internGroup(grp.name);
    dns->firstUpstreams.push_back(grp.upstreams.udpServers.empty() ? Endpoint{} : grp.upstreams.udpServers[0]);
    dns->groupResolvers.push_back(makeResolver(loop, grp.upstreams, &dns->recent));
  }
  applyHostServers(&dns->rules, config);
  for (auto& r : config.dnsRules) {
    auto target = dns->rules.findGroup(r.policy);
    if (!target) {
      logWarn("[DNS Rule] {},{}: unknown DNS server group '{}' (define it in [DNS Server]), dropped", r.kind, r.value,
              r.policy);
      continue;
    }
    if (dns->rules.add(r.kind, r.value, *target)) continue;
    std::string suggestion = r.kind;
    for (auto& c : suggestion) {
      if (c == '_') c = '-';
      if (c >= 'a' && c <= 'z') c = char(c - 32);
    }
    if (suggestion != r.kind &&
        (suggestion == "DOMAIN-SUFFIX" || suggestion == "DOMAIN-KEYWORD" || suggestion == "RULE-SET"))
      logWarn("[DNS Rule] {},{}: unknown type '{}' \xE2\x80\x94 did you mean '{}'? dropped", r.kind, r.value, r.kind,
              suggestion);
    else
      logWarn("[DNS Rule] {},{}: only DOMAIN / DOMAIN-SUFFIX / DOMAIN-KEYWORD / RULE-SET / FINAL are supported (DNS "
              "is decided before any IP is known), dropped",
              r.kind, r.value);
  }

  // 12. The PolicyResolver and the raw upstream choice.
  dns->policy = std::make_unique<PolicyResolver>(dns->defaultResolver.get(), &dns->rules);
  dns->policy->setLoop(&loop);
  std::vector<Resolver*> groupPtrs;
  for (auto& r : dns->groupResolvers) groupPtrs.push_back(r.get());
  dns->policy->setGroupResolvers(std::move(groupPtrs));
  if (dns->bootstrap) dns->policy->setBootstrap(dns->bootstrap.get(), dns->dohHostNames);
  if (!dns->rules.isEmpty())
    logInfo("[dns] split DNS: {} group(s), {} [DNS Rule] line(s)", dns->groups.size(), config.dnsRules.size());
  dns->defaultFirst = dns->defaultUpstreams.udpServers.empty() ? Endpoint{} : dns->defaultUpstreams.udpServers[0];
  auto collect = [&](const Endpoint& e) {
    if (e.ip.empty()) return;
    for (auto& o : dns->distinctPlain)
      if (sameAddressAndPort(o, e)) return;
    dns->distinctPlain.push_back(e);
  };
  collect(dns->defaultFirst);
  for (auto& e : dns->firstUpstreams) collect(e);
  dns->warnedGroups.assign(dns->groups.size(), false);
  return dns;
}

void attachDnsTcpDialers(DnsSetup& dns, EventLoop& loop) {
  dns.defaultTcp = std::make_unique<TcpDialer>(loop, *dns.defaultResolver);
  dns.defaultResolver->setTcpDialer(dns.defaultTcp.get());
  for (size_t i = 0; i < dns.groups.size(); ++i) {
    Dialer* d = dns.groups[i].viaDialer;
    dns.groupResolvers[i]->setTcpDialer(d ? d : dns.defaultTcp.get());
  }
}

void attachProxiedDohDialer(const ProxiedDohContext& ctx, Dialer& policyDialer, DnsUpstreams& upstreams) {
  if (upstreams.dohUrls.empty()) return;
  if (!startsWith(upstreams.dohUrls.front(), "https://")) {
    upstreams.dohDialer = &policyDialer;
    return;
  }
  auto tls = TlsDialer::overTrustStore(ctx.loop, policyDialer);
  if (!tls) {
    logWarn("[dns] DoH TLS dialer creation failed for a proxied DoH upstream; it keeps connecting directly");
    return;
  }
  upstreams.dohDialer = tls.get();
  ctx.owned.push_back(std::move(tls));
}

void dialDohByRule(const Router& router, const PolicyLookup& lookup, const Endpoint& target,
                   Dialer::Completion done) {
  std::string policy(router.match(target, "dns-doh", nullptr, ProcessCtx{}));
  Outbound* ob = lookup ? lookup(policy) : nullptr;
  if (!ob) {
    done(Error::Route);
    return;
  }
  ob->dial(target, std::move(done));
}

void attachDohRuleDialer(DnsSetup& dns, const Router& router, PolicyLookup lookup) {
  if (!dns.followDialer) return;
  dns.followDialer->dialFn = [&router, lookup = std::move(lookup)](const Endpoint& target, Dialer::Completion done) {
    dialDohByRule(router, lookup, target, std::move(done));
  };
}

void attachDnsRuleSets(DnsSetup& dns, DnsRules::RuleSetLookup lookup) {
  dns.rules.setRuleSetLookup(std::move(lookup));
  for (auto& name : dns.rules.pruneUnknownRuleSets())
    logWarn("[DNS Rule] RULE-SET '{}' is not used in [Rule] (DNS rules can only reference rule sets from [Rule], by "
            "name or by the same URL), dropped",
            name);
}

Endpoint pickRawDnsUpstream(DnsSetup& dns, ByteSpan query) {
  if (dns.rules.isEmpty()) return dns.defaultFirst;
  std::string name;
  uint16_t qtype = 0, qclass = 0;
  if (!parseDnsQuestion(query, name, qtype, qclass)) return dns.defaultFirst;
  DnsTarget t = dns.rules.pickServer(name);
  if (t.kind == 1 && t.index < dns.firstUpstreams.size()) {
    const Endpoint& e = dns.firstUpstreams[t.index];
    if (!e.ip.empty()) return e;
    if (!dns.warnedGroups[t.index]) {
      dns.warnedGroups[t.index] = true;
      logWarn("[dns] DNS server group '{}' has no plain-IP UDP upstream; raw DNS packets (dns-listen / "
              "always-real-ip) for its domains go to the default upstream",
              dns.groups[t.index].name);
    }
  }
  return dns.defaultFirst;
}

Error startDnsListener(DnsSetup& dns, EventLoop& loop, const Config& config, FakeIpPool* poolWhenEnabled,
                       RawDnsSend send) {
  if (config.general.dnsListen.empty()) return Error::Ok;
  std::string host;
  uint16_t port = 0;
  if (!parseHostPort(config.general.dnsListen, host, port)) {
    logError("dns-listen address format error: {}", config.general.dnsListen);
    return Error::Config;
  }
  dns.server = std::make_unique<DnsServer>(loop, poolWhenEnabled);
  if (dns.distinctPlain.empty() && dns.defaultResolver->usesDoh()) {
    // DoH carries raw DNS messages as they are: forward there.
    DnsSetup* d = &dns;
    dns.server->setForwarder([d](const Endpoint& client, ByteSpan query) {
      std::vector<uint8_t> copy(query.begin(), query.end());
      d->defaultResolver->forwardQuery(query, [d, client, copy](std::vector<uint8_t> reply) {
        if (!d->server) return;
        if (reply.empty()) {
          uint8_t fail[1232];
          size_t n = buildErrorReply(copy, MutableByteSpan(fail, sizeof fail), 2);
          if (n == 0) return;
          reply.assign(fail, fail + n);
        }
        d->server->deliverDnsReply(client, reply);
      });
      return true;
    });
    dns.server->setQueryLog(&dns.queryLog, "DoH");
    logInfo("dns-listen: queries forwarded over DoH ({} URL(s))", dns.defaultUpstreams.dohUrls.size());
  } else if (dns.distinctPlain.empty()) {
    dns.server->setQueryLog(&dns.queryLog, "");
    logWarn("dns-listen: dns-server has no plain-IP upstream (DoH/system cannot forward raw packets); non-A/AAAA "
            "queries will receive SERVFAIL");
  } else {
    DnsSetup* d = &dns;
    dns.server->setForwarder([d, send = std::move(send)](const Endpoint& client, ByteSpan query) {
      Endpoint up = pickRawDnsUpstream(*d, query);
      if (up.ip.empty() || !send) return false;
      return send(client, up, query);
    });
    dns.server->setQueryLog(&dns.queryLog, dnsServerText(dns.distinctPlain.front()));
    logInfo("dns-listen: non-intercepted queries forwarded to {} upstream(s) by split DNS (via [Rule])",
            dns.distinctPlain.size());
  }
  return dns.server->start(host, port);
}

bool onDnsInReply(DnsSetup& dns, const Endpoint& client, const Endpoint& sender, ByteSpan reply) {
  if (!dns.server) return false;
  for (auto& e : dns.distinctPlain) {
    // Replies come from the address the kernel prints, not from the text
    // the profile wrote ("0:0:0:0:0:0:0:1" answers as "::1").
    if (sameAddressAndPort(e, sender)) {
      dns.server->deliverDnsReply(client, reply);
      return true;
    }
  }
  return false;
}

size_t flushDnsCache(DnsSetup& dns, const std::vector<DnsResolver*>& proxyResolvers) {
  size_t n = dns.policy ? dns.policy->clearCache() : 0;
  for (DnsResolver* r : proxyResolvers)
    if (r) n += r->clearCache();
  logInfo("[dns] cache flushed: {} entr(ies)", n);
  return n;
}

void stopDnsResolvers(DnsSetup& dns) {
  if (dns.defaultResolver) dns.defaultResolver->stop();
  for (auto& r : dns.groupResolvers) r->stop();
  if (dns.bootstrap) dns.bootstrap->stop();
}

}  // namespace quor::app
