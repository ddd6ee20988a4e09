// The dialers DoH upstreams connect through: direct over the bootstrap
// dialer, through a via= policy (under TLS for https), and where [Rule]
// sends the inbound "dns-doh" in follow-outbound mode.
#include <gtest/gtest.h>

#include "app/dns_wiring.h"
#include "support/hanging_dialer.h"
#include "support/live_net.h"

namespace quor::app {
namespace {

// A policy that counts its dials and fails each one.
class DnsCountingOutbound final : public Outbound {
 public:
  explicit DnsCountingOutbound(std::string name) : name_(std::move(name)) {}
  void dial(const Endpoint& target, Completion done) override {
    targets.push_back(target.host);
    done(Error::Io);
  }
  std::string_view name() const override { return name_; }
  std::vector<std::string> targets;

 private:
  std::string name_;
};

// Sends one host to "P" and everything else to "nosuch"; remembers the inbound.
class FakeRouter final : public Router {
 public:
  std::string_view match(const Endpoint& target, std::string_view inbound, MatchInfo*,
                         const ProcessCtx&) const override {
    inbounds.push_back(std::string(inbound));
    return target.host == "doh.example.test" ? "P" : "nosuch";
  }
  std::string_view matchWithFlags(const Endpoint& target, std::string_view inbound, MatchInfo* info, LookupFlags*,
                                  const ProcessCtx& ctx) const override {
    return match(target, inbound, info, ctx);
  }
  mutable std::vector<std::string> inbounds;
};

Error dialOnce(EventLoop& loop, Dialer& d, const std::string& host) {
  std::optional<Error> got;
  d.dial(Endpoint::fromHost(host, 443), [&](Result<StreamPtr> r) { got = r.hasValue() ? Error::Ok : r.error(); });
  testing::runUntil(loop, [&] { return got.has_value(); }, 2000);
  return got.value_or(Error::Timeout);
}

TEST(DohDialers, EachSetConnectsWhereItsPolicySays) {
  auto loop = createEventLoop();
  Config cfg;
  cfg.general.dnsServer = {"https://127.0.0.1:1/dns-query"};
  cfg.dnsServers = {{"viaplain", {"http://127.0.0.1:2/q", "via=P"}},
                    {"viatls", {"https://127.0.0.1:3/q", "via=P"}},
                    {"nobody", {"https://127.0.0.1:4/q"}}};

  // Without follow-outbound mode: https goes over the shared DoH TLS dialer.
  test::HangingDialer policy;
  auto via = [&](const DnsServerGroup&) -> Dialer* { return &policy; };
  auto direct = buildDns(*loop, cfg, via);
  ASSERT_TRUE(direct->dohTls);
  EXPECT_EQ(direct->defaultUpstreams.dohDialer, direct->dohTls.get());
  EXPECT_EQ(direct->groups[2].upstreams.dohDialer, direct->dohTls.get());
  EXPECT_FALSE(direct->followDialer);

  cfg.general.encryptedDnsFollowOutboundMode = true;
  auto dns = buildDns(*loop, cfg, via);
  ASSERT_EQ(dns->groups.size(), 3u);
  // via= with http: the policy dialer itself, for DoH and tcp:// alike.
  EXPECT_EQ(dns->groups[0].upstreams.dohDialer, &policy);
  EXPECT_EQ(dns->groups[0].viaDialer, &policy);
  // via= with https: TLS of its own over the policy dialer.
  Dialer* viaTls = dns->groups[1].upstreams.dohDialer;
  ASSERT_NE(viaTls, nullptr);
  EXPECT_NE(viaTls, dns->dohTls.get());
  viaTls->dial(Endpoint::fromIp("127.0.0.1", 3, false), [](Result<StreamPtr>) {});
  EXPECT_EQ(policy.pending.size(), 1u);
  // The rest follow [Rule], each under its own TLS; before the router
  // exists such a dial fails with Config.
  Dialer* follow = dns->defaultUpstreams.dohDialer;
  ASSERT_NE(follow, nullptr);
  EXPECT_NE(follow, dns->dohTls.get());
  EXPECT_NE(dns->groups[2].upstreams.dohDialer, dns->dohTls.get());
  EXPECT_EQ(dialOnce(*loop, *follow, "doh.example.test"), Error::Config);

  FakeRouter router;
  DnsCountingOutbound p("P");
  attachDohRuleDialer(*dns, router, [&](std::string_view n) -> Outbound* { return n == "P" ? &p : nullptr; });
  EXPECT_EQ(dialOnce(*loop, *follow, "doh.example.test"), Error::Io);  // P's own failure
  EXPECT_EQ(p.targets, std::vector<std::string>{"doh.example.test"});
  // A policy that is not an outbound: Route, and nothing is dialed.
  EXPECT_EQ(dialOnce(*loop, *follow, "other.example.test"), Error::Route);
  EXPECT_EQ(p.targets.size(), 1u);
  EXPECT_EQ(router.inbounds, (std::vector<std::string>{"dns-doh", "dns-doh"}));
}

}  // namespace
}  // namespace quor::app
