// Builds the DNS side from the profile and connects it: upstream sets per
// [DNS Server] group and [Host] server list, the resolvers, the split-DNS
// table, the PolicyResolver every component resolves through, the raw
// upstream choice for forwarded packets, and the dns-listen server.
//
// quorMain calls, in this order: buildDns (start-up step 5), then
// attachDnsTcpDialers after the egress binding, attachDnsRuleSets and
// attachDohRuleDialer once the rule router exists, startDnsListener after the
// control channel, and at shutdown stopDnsResolvers before saving the
// fake-IP table.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "config/dns_upstream.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/tcp_dialer.h"
#include "dns/dns_query_log.h"
#include "dns/dns_resolver.h"
#include "dns/dns_rules.h"
#include "dns/dns_server.h"
#include "dns/policy_resolver.h"
#include "outbound/dialer_adapters.h"
#include "rules/router.h"
#include "transport/tls/tls_dialer.h"

namespace quor::app {

struct DnsServerGroup {
  std::string name;
  DnsUpstreams upstreams;
  std::string via;  // policy for DoH and tcp:// upstreams; empty for none
  Dialer* viaDialer = nullptr;  // through that policy; its tcp:// upstreams use it too
};

// Everything buildDns creates; lives until quorMain returns. Not movable:
// the query log and the resolvers point into it.
struct DnsSetup {
  DnsUpstreams defaultUpstreams;
  std::vector<DnsServerGroup> groups;
  std::unique_ptr<DnsResolver> bootstrap;
  std::unique_ptr<TcpDialer> bootstrapTcp;
  std::unique_ptr<TlsDialer> dohTls;  // "https://" DoH over bootstrapTcp; none when its context failed
  std::unique_ptr<DeferredDialer> followDialer;       // encrypted-dns-follow-outbound-mode only
  std::vector<std::unique_ptr<Dialer>> ownedDialers;  // TLS over the via= and follow-outbound dialers
  std::unordered_set<std::string> dohHostNames;
  std::vector<Endpoint> plainUdp, plainTcp;  // the default set's, for outbound builders
  DnsRecentLog recent{1000};
  DnsQueryLog queryLog{recent};
  std::unique_ptr<DnsResolver> defaultResolver;
  DnsRules rules;
  std::vector<std::unique_ptr<DnsResolver>> groupResolvers;
  std::vector<Endpoint> firstUpstreams;  // per group; empty endpoint when none
  Endpoint defaultFirst;
  std::vector<Endpoint> distinctPlain;   // default first, then the groups', no repeats
  std::vector<bool> warnedGroups;
  std::unique_ptr<PolicyResolver> policy;
  std::unique_ptr<TcpDialer> defaultTcp;
  std::unique_ptr<DnsServer> server;

  DnsSetup() = default;
  DnsSetup(const DnsSetup&) = delete;
  DnsSetup& operator=(const DnsSetup&) = delete;
};

// via(group) gives the dialer through the group's via= policy (it only
// looks the policy up when it dials), or null.
using DnsViaFunction = std::function<Dialer*(const DnsServerGroup&)>;
std::unique_ptr<DnsSetup> buildDns(EventLoop& loop, const Config& config, const DnsViaFunction& via = nullptr);

// The default TCP dialer; each group's tcp:// upstreams use its via dialer
// when it has one.
void attachDnsTcpDialers(DnsSetup& dns, EventLoop& loop);

void attachDnsRuleSets(DnsSetup& dns, DnsRules::RuleSetLookup lookup);

// Sends one raw query from client to upstream (the UDP NAT with inbound
// "dns-in"); false when it cannot.
using RawDnsSend = std::function<bool(const Endpoint& client, const Endpoint& upstream, ByteSpan query)>;

// Starts the dns-listen server; anything but Ok ends start-up. poolWhenEnabled
// is the fake-IP pool when [Tun] fake-ip or [Divert] hijack-dns is on.
Error startDnsListener(DnsSetup& dns, EventLoop& loop, const Config& config, FakeIpPool* poolWhenEnabled,
                       RawDnsSend send);

// The "dns-in" NAT's reply function: replies from a plain upstream go back
// to the client through the server; true when delivered.
bool onDnsInReply(DnsSetup& dns, const Endpoint& client, const Endpoint& sender, ByteSpan reply);

Endpoint pickRawDnsUpstream(DnsSetup& dns, ByteSpan query);

void applyHostTable(const Config& config, DnsResolver* resolver, bool warn);
void reapplyHostTable(const Config& config, DnsResolver* resolver);
void applyHostServers(DnsRules* rules, const Config& config);

// The dialers DoH upstreams connect through: TLS for "https://" (none when
// its context could not be made) and plain TCP for "http://".
struct DohDialerPair {
  Dialer* tls = nullptr;
  Dialer* tcp = nullptr;
};
// Gives the set its DoH dialer by the first URL's scheme; a set whose dialer
// is missing loses its DoH URLs.
void attachDohDialer(const DohDialerPair& dialers, DnsUpstreams& upstreams);

// Where dialers made for a proxied DoH set go; they live as long as it.
struct ProxiedDohContext {
  EventLoop& loop;
  std::vector<std::unique_ptr<Dialer>>& owned;
};
// The set's DoH connections go through policyDialer (under TLS for
// "https://"); a set whose TLS dialer cannot be made keeps its direct one.
void attachProxiedDohDialer(const ProxiedDohContext& ctx, Dialer& policyDialer, DnsUpstreams& upstreams);

// encrypted-dns-follow-outbound-mode: a DoH connection goes where [Rule]
// sends a connection of the inbound "dns-doh"; Route when that policy is no
// outbound.
void dialDohByRule(const Router& router, const PolicyLookup& lookup, const Endpoint& target,
                   Dialer::Completion done);
// Installs dialDohByRule in the follow-outbound dialer, if there is one.
void attachDohRuleDialer(DnsSetup& dns, const Router& router, PolicyLookup lookup);

// The list after "server:" split at commas, trimmed, joined with ", ".
std::string hostServerList(std::string_view value);

// Control plane's DNS flush, with the own resolvers of proxies that use
// interface-dns; the number of cache entries dropped.
size_t flushDnsCache(DnsSetup& dns, const std::vector<DnsResolver*>& proxyResolvers = {});

// Shutdown: the default resolver, then every group resolver.
void stopDnsResolvers(DnsSetup& dns);

}  // namespace quor::app
