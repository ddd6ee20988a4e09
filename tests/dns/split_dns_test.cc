#include <gtest/gtest.h>

#include "dns/dns_resolver.h"
#include "dns/dns_rules.h"
#include "dns/dns_test_peers.h"
#include "dns/policy_resolver.h"
#include "rules/rule_set.h"

namespace quor {
namespace {

DnsTarget group(uint64_t i) {
  DnsTarget t;
  t.kind = 1;
  t.index = i;
  return t;
}

TEST(DnsRules, Matching) {
  DnsRules rules;
  size_t g0 = rules.internGroup("corp");
  size_t g1 = rules.internGroup("other");
  EXPECT_EQ(rules.internGroup("corp"), g0);
  EXPECT_FALSE(rules.findGroup("Default"));
  EXPECT_EQ(rules.findGroup("default")->kind, 0);
  EXPECT_EQ(rules.findGroup("other")->index, g1);
  EXPECT_TRUE(rules.add("DOMAIN-SUFFIX", "Example.com", group(g0)));
  EXPECT_TRUE(rules.add("domain-keyword", "Goo", group(g1)));
  EXPECT_TRUE(rules.add("DOMAIN", "a.example.com", group(g1)));  // shadowed by the suffix rule
  EXPECT_FALSE(rules.add("IP-CIDR", "10.0.0.0/8", group(g0)));
  EXPECT_FALSE(rules.add("DOMAIN", "", group(g0)));
  EXPECT_TRUE(rules.setHostServer("*.example.com", group(g1)));
  EXPECT_TRUE(rules.setHostServer("*.a.example.com", group(g0)));
  EXPECT_FALSE(rules.setHostServer("a*.example.com", group(g0)));
  struct { const char* name; int kind; uint64_t index; } cases[] = {
      {"example.com", 1, g0},     // suffix rule
      {"Example.COM.", 1, g0},    // a trailing dot names the same domain (the wildcard needs a label before it)
      {"x.example.com", 1, g1},   // [Host] wildcard beats the rules
      {"b.a.example.com", 1, g0}, // the longer wildcard wins
      {"aexample.com", 0, 0},
      {"mail.google.com", 1, g1},
      {"", 0, 0},
  };
  for (auto& c : cases) {
    auto t = rules.pickServer(c.name);
    EXPECT_EQ(t.kind, c.kind) << c.name;
    if (c.kind == 1) {
      EXPECT_EQ(t.index, c.index) << c.name;
    }
  }
  EXPECT_TRUE(rules.add("final", "", group(g1)));
  EXPECT_EQ(rules.pickServer("anything.net").index, g1);
}

// Records which resolver a name went to.
struct StubResolver : Resolver {
  std::string tag;
  std::vector<std::string> asked;
  size_t cleared = 0;
  explicit StubResolver(std::string t) : tag(std::move(t)) {}
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    asked.emplace_back(host);
    done(std::vector<Endpoint>{Endpoint{std::string(host), "10.0.0.1", port, false}});
  }
  size_t clearCache() override { return cleared = 2; }
};

TEST(PolicyResolver, TargetsLiteralsBootstrapAndHold) {
  auto loop = createEventLoop();
  StubResolver def("default"), grp("group"), boot("boot");
  DnsRules rules;
  size_t g = rules.internGroup("g");
  rules.add("RULE-SET", "remote", group(g));
  rules.add("FINAL", "", group(g));
  DnsTarget fixed;
  fixed.kind = 2;
  fixed.address = "10.0.0.1";
  rules.setHostServer("*.fixed.test", fixed);
  const RuleSet* remote = nullptr;  // known, not loaded
  RuleSet loaded;
  loaded.loadText("remote", "DOMAIN-SUFFIX,inset.test\n");
  rules.setRuleSetLookup([&](std::string_view n) -> std::optional<const RuleSet*> {
    if (n == "remote") return remote;
    return std::nullopt;
  });
  EXPECT_TRUE(rules.pruneUnknownRuleSets().empty());

  PolicyResolver pr(&def, &rules);
  pr.setLoop(loop.get());
  pr.setGroupResolvers({&grp});
  pr.setBootstrap(&boot, {"doh.example"});

  std::vector<Endpoint> got;
  auto keep = [&](Result<std::vector<Endpoint>> r) { got = r.value(); };
  pr.resolve("x.fixed.test", 443, keep);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].host, "x.fixed.test");
  EXPECT_EQ(got[0].ip, "10.0.0.1");
  EXPECT_EQ(got[0].port, 443);
  pr.resolve("1.2.3.4", 1, keep);
  EXPECT_EQ(def.asked, std::vector<std::string>{"1.2.3.4"});
  pr.resolve("DoH.example", 1, keep);
  EXPECT_EQ(boot.asked.size(), 1u);

  // The rule set is still downloading: held until released.
  bool answered = false;
  pr.resolve("inset.test", 1, [&](auto) { answered = true; });
  EXPECT_FALSE(answered);
  EXPECT_EQ(pr.heldCount(), 1u);
  remote = &loaded;
  pr.releaseHeld();
  EXPECT_TRUE(answered);
  EXPECT_EQ(grp.asked, std::vector<std::string>{"inset.test"});
  remote = nullptr;
  answered = false;
  pr.resolve("later.test", 1, [&](auto) { answered = true; });  // never held after the release
  EXPECT_TRUE(answered);
  EXPECT_EQ(pr.clearCache(), 6u);
}

TEST(PolicyResolver, HoldTimesOutAfterThreeSeconds) {
  auto loop = createEventLoop();
  StubResolver def("default");
  DnsRules rules;
  rules.add("RULE-SET", "remote", DnsTarget{});
  rules.setRuleSetLookup([](std::string_view) -> std::optional<const RuleSet*> { return nullptr; });
  PolicyResolver pr(&def, &rules);
  pr.setLoop(loop.get());
  bool answered = false;
  pr.resolve("a.test", 1, [&](auto) { answered = true; });
  EXPECT_FALSE(answered);
  EXPECT_TRUE(test::runUntil(*loop, [&] { return answered; }, 6000));
}

// Two dnsmasq instances, DOMAIN-SUFFIX rules pick which one answers.
TEST(SplitDns, TwoUpstreamsByDomainSuffix) {
  if (!test::commandExists("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
  test::Dnsmasq corp({"--address=/corp.test/10.10.0.1", "--address=/example.test/10.10.0.2"});
  test::Dnsmasq pub({"--address=/corp.test/10.20.0.1", "--address=/example.test/10.20.0.2"});
  ASSERT_TRUE(corp.ready() && pub.ready()) << corp.lastError() << pub.lastError();
  auto loop = createEventLoop();
  auto mk = [&](uint16_t port) {
    DnsUpstreams u;
    u.udpServers.push_back(Endpoint::fromIp("127.0.0.1", port, false));
    return std::make_unique<DnsResolver>(*loop, std::move(u));
  };
  auto def = mk(pub.port());
  auto corpR = mk(corp.port());
  DnsRules rules;
  size_t g = rules.internGroup("corp");
  ASSERT_TRUE(rules.add("DOMAIN-SUFFIX", "corp.test", group(g)));
  PolicyResolver pr(def.get(), &rules);
  pr.setLoop(loop.get());
  pr.setGroupResolvers({corpR.get()});
  std::string a, b;
  pr.resolve("host.corp.test", 1, [&](auto r) { a = r.hasValue() ? r.value()[0].ip : "fail"; });
  pr.resolve("www.example.test", 1, [&](auto r) { b = r.hasValue() ? r.value()[0].ip : "fail"; });
  ASSERT_TRUE(test::runUntil(*loop, [&] { return !a.empty() && !b.empty(); }));
  EXPECT_EQ(a, "10.10.0.1");
  EXPECT_EQ(b, "10.20.0.2");
  EXPECT_EQ(corp.queriesFor("A", "www.example.test"), 0);
  EXPECT_EQ(pub.queriesFor("A", "host.corp.test"), 0);
}

}  // namespace
}  // namespace quor
