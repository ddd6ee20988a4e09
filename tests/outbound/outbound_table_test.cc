#include <gtest/gtest.h>

#include <algorithm>

#include "core/config_diagnostics.h"
#include "core/event_loop.h"
#include "outbound/groups/proxy_group_builder.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/outbound_table.h"
#include "rules/net_condition.h"
#include "support/live_net.h"
#include "support/log_capture.h"

namespace quor {
namespace {

class FakeProxy final : public Outbound {
 public:
  explicit FakeProxy(std::string n, bool udp) : name_(std::move(n)), udp_(udp) {}
  void dial(const Endpoint&, Completion done) override { done(Error::Timeout); }
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return udp_ ? &packets_ : nullptr; }
  void retire() override { ++retired; }
  int retired = 0;

 private:
  struct Packets final : PacketDialer {
    void dial(const Endpoint&, Completion done) override { done(Error::Timeout); }
    bool suitsQuic() const override { return false; }
  };
  std::string name_;
  bool udp_;
  Packets packets_;
};

// Holds every dial until the test releases it, so a latency round stays in
// flight across a reload.
class HeldProxy final : public Outbound {
 public:
  explicit HeldProxy(std::string n) : name_(std::move(n)) {}
  void dial(const Endpoint&, Completion done) override {
    ++dials;
    held.push_back(std::move(done));
  }
  std::string_view name() const override { return name_; }
  void release() {
    auto pending = std::move(held);
    held.clear();
    for (auto& done : pending) done(Error::Io);
  }
  int dials = 0;
  std::vector<Completion> held;

 private:
  std::string name_;
};

// Proxies of type "fake" and "held" build; any other type is skipped.
bool buildFake(const Config&, const OutboundCfg& e, ProxySlot& slot) {
  if (e.type == "held") {
    slot.entry = e;
    slot.outbound = std::make_shared<HeldProxy>(e.name);
    return true;
  }
  if (e.type != "fake") return false;
  slot.entry = e;
  slot.outbound = std::make_shared<FakeProxy>(e.name, e.server == "udp");
  return true;
}

OutboundCfg proxy(std::string name, std::string server = "s") {
  OutboundCfg p;
  p.name = std::move(name);
  p.type = "fake";
  p.server = std::move(server);
  p.port = 1;
  return p;
}

ProxyGroupCfg select(std::string name, std::vector<std::string> members) {
  ProxyGroupCfg g;
  g.name = std::move(name);
  g.type = "select";
  g.members = std::move(members);
  return g;
}

struct Tables {
  NetworkState net;
  ProxyGroupBuilder groups{&net};
  std::unique_ptr<EventLoop> loop = createEventLoop();
  OutboundIndex index;
  OutboundTable table{index};
  std::vector<std::string> registered;
  Tables() {
    table.proxyBuilder = buildFake;
    table.groupBuilder = groups;
    table.loop = loop.get();
    table.clearRegistry = [this] { registered.clear(); };
    table.registerOutbound = [this](Outbound* o) { registered.emplace_back(o->name()); };
    table.builtins = {std::make_shared<FakeProxy>("DIRECT", true), std::make_shared<FakeProxy>("REJECT", false)};
  }
};

TEST(OutboundTable, FirstBuildThenReloadCarriesOverRebuildsAndRetires) {
  Tables t;
  Config c;
  c.proxies = {proxy("a"), proxy("b"), proxy("c")};
  c.proxyGroups = {select("G", {"a", "b"}), select("H", {"c"})};
  {
    test::LogCapture log;
    buildOutboundTable(t.table, c);
    EXPECT_TRUE(log.has("outbounds ready: 3 node(s), 2 group(s)"));
    EXPECT_FALSE(log.has("pending reclaim"));
  }
  EXPECT_TRUE(t.table.retired.empty());
  EXPECT_EQ(t.registered, (std::vector<std::string>{"DIRECT", "REJECT", "a", "b", "c", "G", "H"}));
  ASSERT_EQ(t.table.selectors.size(), 2u);
  SelectorOutbound* g = t.table.selectors[0];
  ASSERT_TRUE(g->select("b"));
  Outbound* oldB = t.index["b"];
  Outbound* oldA = t.index["a"];

  // b changes its server, H goes away; G is unchanged and keeps its object.
  c.proxies = {proxy("a"), proxy("b", "other"), proxy("c")};
  c.proxyGroups = {select("G", {"a", "b"})};
  test::LogCapture log;
  buildOutboundTable(t.table, c);
  EXPECT_TRUE(log.has("outbounds ready: 3 node(s), 1 group(s), 2 pending reclaim"));
  ASSERT_EQ(t.table.retired.size(), 1u);
  EXPECT_EQ(t.table.retired[0].names, (std::vector<std::string>{"b", "H"}));
  EXPECT_EQ(static_cast<FakeProxy*>(oldB)->retired, 1);
  EXPECT_EQ(t.index["a"], oldA);
  EXPECT_NE(t.index["b"], oldB);
  ASSERT_EQ(t.table.selectors.size(), 1u);
  EXPECT_EQ(t.table.selectors[0], g);
  EXPECT_EQ(g->selectedName(), "b");
  EXPECT_EQ(g->members()[1], t.index["b"]);  // re-bound to the new object
  EXPECT_TRUE(t.table.retired[0].groups[0].selectorView->retired());

  // G's settings change: a new object gets the previous selection back.
  c.proxyGroups = {select("G", {"b", "a"})};
  buildOutboundTable(t.table, c);
  EXPECT_NE(t.table.selectors[0], g);
  EXPECT_EQ(t.table.selectors[0]->selectedName(), "b");
  EXPECT_EQ(t.table.selectors[0]->selectedIndex(), 0u);
}

OutboundCfg typed(std::string name, std::string type) {
  OutboundCfg p = proxy(std::move(name));
  p.type = std::move(type);
  return p;
}

ProxyGroupCfg group(std::string name, std::string type, std::vector<std::string> members) {
  ProxyGroupCfg g = select(std::move(name), std::move(members));
  g.type = std::move(type);
  return g;
}

HeldProxy& held(Tables& t, const std::string& name) { return *static_cast<HeldProxy*>(t.index[name]); }

// Probes never leave the process: every member is a fake.
Config roundConfig() {
  Config c;
  c.general.proxyTestUrl = "http://127.0.0.1:9/probe";
  c.general.internetTestUrl = "http://127.0.0.1:9/internet";
  return c;
}

// A proxy chained through one that was not built would fail every dial as a
// group member: it is skipped (and so is what is chained through it), and on
// a reload one carried over is retired like any other.
TEST(OutboundTable, ChainsThroughAnUnbuiltEntryAreSkipped) {
  Tables t;
  auto chained = [](std::string name, std::string through) {
    OutboundCfg p = proxy(std::move(name));
    p.params["dialer-proxy"] = std::move(through);
    return p;
  };
  Config c;
  OutboundCfg broken = proxy("broken");
  c.proxies = {chained("viaBroken", "broken"), chained("viaVia", "viaBroken"), broken, chained("viaGroup", "H"),
               chained("viaDirect", "DIRECT"), proxy("ok")};
  c.proxyGroups = {select("G", {"viaBroken", "viaVia", "ok", "viaGroup"}), select("H", {"ok"})};
  buildOutboundTable(t.table, c);
  EXPECT_EQ(t.registered, (std::vector<std::string>{"DIRECT", "REJECT", "viaBroken", "viaVia", "broken", "viaGroup",
                                                    "viaDirect", "ok", "G", "H"}));

  c.proxies[2].type = "unbuildable";
  test::LogCapture log;
  buildOutboundTable(t.table, c);
  EXPECT_EQ(t.registered, (std::vector<std::string>{"DIRECT", "REJECT", "viaGroup", "viaDirect", "ok", "G", "H"}));
  EXPECT_TRUE(log.has("outbound 'viaBroken': underlying proxy 'broken' was not built, skipped (not dialed directly)"));
  EXPECT_TRUE(log.has("outbound 'viaVia': underlying proxy 'viaBroken' was not built, skipped"));
  ASSERT_EQ(t.table.retired.size(), 1u);
  std::vector<std::string> retired = t.table.retired[0].names;
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(retired, (std::vector<std::string>{"broken", "viaBroken", "viaVia"}));
  ASSERT_EQ(t.table.selectors.size(), 2u);
  std::vector<std::string> members;
  for (Outbound* m : t.table.selectors[0]->members()) members.emplace_back(m->name());
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "viaGroup"}));
}

// Thousands of entries chained through one that was not built, all members
// of a group: a few are named, the rest counted, in either warning.
TEST(OutboundTable, ManyEntriesLostThroughOneChainAreCountedNotEachNamed) {
  Tables t;
  Config c;
  OutboundCfg broken = proxy("broken");
  broken.type = "unbuildable";
  c.proxies = {broken, proxy("ok")};
  std::vector<std::string> names = {"ok"};
  for (int i = 0; i < 2000; ++i) {
    OutboundCfg p = proxy("n" + std::to_string(i));
    p.params["dialer-proxy"] = "broken";
    names.push_back(p.name);
    c.proxies.push_back(std::move(p));
  }
  c.proxyGroups = {select("G", names)};
  test::LogCapture log;
  buildOutboundTable(t.table, c);
  EXPECT_EQ(log.count("was not built, skipped (not dialed directly)"), 3u);
  EXPECT_TRUE(log.has("1997 more outbounds chained through 'broken' skipped (not dialed directly)"));
  EXPECT_EQ(log.count("not found (undefined or build does not support its type), removed"), 3u);
  EXPECT_TRUE(log.has("[Proxy Group] 'G': 1997 more members not found (undefined or not built), removed"));
  ASSERT_EQ(t.table.selectors.size(), 1u);
  EXPECT_EQ(t.table.selectors[0]->members().size(), 1u);
}

TEST(OutboundTableRounds, ReloadGrowingMembersLeavesRunningRoundsTheirOwn) {
  Tables t;
  Config c = roundConfig();
  // "b" does not build yet: both groups start with one member.
  c.proxies = {typed("a", "held"), typed("b", "broken")};
  c.proxyGroups = {group("F", "fallback", {"a", "b"}), group("S", "select", {"a", "b"})};
  buildOutboundTable(t.table, c);
  ASSERT_EQ(t.table.selectors.size(), 2u);
  SelectorOutbound* fallback = t.table.selectors[0];
  SelectorOutbound* manual = t.table.selectors[1];
  ASSERT_TRUE(fallback->roundRunning());  // its first round waits on "a"
  std::vector<std::string> progress;
  bool manualDone = false;
  manual->testNow([&] { manualDone = true; }, {}, 0, [&](const std::string& member, int32_t delay) {
    progress.push_back(member + "=" + std::to_string(delay));
  });
  ASSERT_TRUE(manual->roundRunning());
  ASSERT_EQ(held(t, "a").dials, 2);

  // "b" builds now; both groups carry over and gain it mid-round.
  c.proxies = {typed("a", "held"), typed("b", "held")};
  buildOutboundTable(t.table, c);
  ASSERT_EQ(t.table.selectors[0], fallback);
  ASSERT_EQ(t.table.selectors[1], manual);
  ASSERT_EQ(fallback->members().size(), 2u);
  ASSERT_EQ(manual->members().size(), 2u);

  held(t, "a").release();
  ASSERT_TRUE(testing::runUntil(*t.loop, [&] { return !fallback->roundRunning() && manualDone; }));
  // Both rounds ended on the member they started with.
  EXPECT_EQ(held(t, "b").dials, 0);
  EXPECT_EQ(progress, (std::vector<std::string>{"a=-1"}));
  for (SelectorOutbound* g : {fallback, manual}) {
    ASSERT_EQ(g->delays().size(), 2u) << g->name();
    EXPECT_EQ(g->failures()[0], 1u) << g->name();
    EXPECT_EQ(g->failures()[1], 0u) << g->name();  // not measured, not failed
  }
}

TEST(OutboundTableRounds, GroupConfiguredWithoutMembersTestsThemAfterAReload) {
  // Woken by hand, or at once when the reload finds it awake.
  for (bool asleepAtReload : {true, false}) {
    Tables t;
    bool asleep = asleepAtReload;
    t.table.asleep = &asleep;
    Config c = roundConfig();
    c.proxies = {typed("b", "broken")};
    c.proxyGroups = {group("U", "url-test", {"b"})};
    {
      test::LogCapture log;
      buildOutboundTable(t.table, c);
      EXPECT_TRUE(log.has("[Proxy Group] 'U' no valid members, skipping auto-test"));
    }
    SelectorOutbound* g = t.table.selectors[0];
    c.proxies = {typed("b", "held")};
    buildOutboundTable(t.table, c);
    ASSERT_EQ(t.table.selectors[0], g);
    ASSERT_EQ(g->members().size(), 1u);
    if (asleepAtReload) {
      EXPECT_TRUE(g->paused());
      asleep = false;
      g->resume();
    }
    ASSERT_TRUE(testing::runUntil(*t.loop, [&] { return held(t, "b").dials == 1; })) << asleepAtReload;
    held(t, "b").release();
    ASSERT_TRUE(testing::runUntil(*t.loop, [&] { return !g->roundRunning(); })) << asleepAtReload;
    EXPECT_NE(g->lastRoundMs(), 0u) << asleepAtReload;
    EXPECT_TRUE(g->timerArmed()) << asleepAtReload;
  }
}

TEST(OutboundTableRounds, RetiredGroupRunsNoMoreRounds) {
  Tables t;
  Config c = roundConfig();
  c.proxies = {typed("a", "held")};
  c.proxyGroups = {group("F", "fallback", {"a"})};
  buildOutboundTable(t.table, c);
  SelectorOutbound* old = t.table.selectors[0];
  ASSERT_TRUE(old->roundRunning());

  c.proxyGroups[0].params["interval"] = "600";  // a new object replaces F
  buildOutboundTable(t.table, c);
  ASSERT_NE(t.table.selectors[0], old);
  ASSERT_TRUE(old->retired());
  held(t, "a").release();
  SelectorOutbound* now = t.table.selectors[0];
  ASSERT_TRUE(testing::runUntil(*t.loop, [&] { return !old->roundRunning() && !now->roundRunning(); }));
  EXPECT_FALSE(old->timerArmed());

  const int dials = held(t, "a").dials;
  bool done = false;
  test::LogCapture log;
  old->testNow([&] { done = true; }, {}, 0, {});
  EXPECT_TRUE(done);
  EXPECT_FALSE(old->roundRunning());
  EXPECT_FALSE(old->timerArmed());
  EXPECT_EQ(held(t, "a").dials, dials);
  EXPECT_FALSE(log.has("[Proxy Group] 'F' latency round done"));
}

TEST(OutboundTable, UdpOutboundNeedsAPolicyWithUdp) {
  struct Case {
    const char* name;
    bool override;
  } cases[] = {{"REJECT", false}, {"nosuch", false}, {"u", true}, {"G", true}};
  for (const auto& k : cases) {
    Tables t;
    Config c;
    c.proxies = {proxy("u", "udp")};
    c.proxyGroups = {select("G", {"u"})};
    c.general.udpOutbound = k.name;
    ConfigDiagnostics diag;
    buildOutboundTable(t.table, c);
    EXPECT_EQ(t.table.udpOverride != nullptr, k.override) << k.name;
    if (!k.override) {
      ASSERT_FALSE(diag.entries.empty());
      EXPECT_EQ(diag.entries.back().message, std::string("udp-outbound '") + k.name +
                                                 "' not found or does not support UDP; UDP falls back to [Rule] "
                                                 "routing");
    }
  }
}

TEST(OutboundTable, StartPausedGroupsRunNoFirstRound) {
  Tables t;
  bool hold = true;
  t.table.startPausedHold = &hold;
  Config c;
  c.proxies = {proxy("a")};
  ProxyGroupCfg g = select("auto", {"a"});
  g.type = "url-test";
  c.proxyGroups = {g};
  buildOutboundTable(t.table, c);
  ASSERT_EQ(t.table.selectors.size(), 1u);
  EXPECT_TRUE(t.table.selectors[0]->paused());
  EXPECT_FALSE(t.table.selectors[0]->roundRunning());
  hold = false;
  Tables u;
  u.table.startPausedHold = &hold;
  buildOutboundTable(u.table, c);
  EXPECT_TRUE(u.table.selectors[0]->roundRunning());
}

TEST(ValidatePolicyRefs, FirstBrokenReferenceWithItsLocation) {
  Config c;
  OutboundCfg bad = proxy("broken");
  bad.type = "nonsense";
  c.proxies = {proxy("a"), bad};
  ProxyGroupCfg skipped = select("Skipped", {"a"});
  skipped.type = "Select";
  c.proxyGroups = {select("G", {"a"}), skipped};
  c.dnsServers = {{"viagrp", {"tcp://127.0.0.1:53", "via=nosuch"}}};
  auto line = [](const char* section, int64_t n, const char* server, const char* policy) {
    RecordedProfileLine e;
    e.location = ConfigLocation{"m.module", n, section};
    e.serverName = server;
    e.policy = policy;
    return e;
  };
  RecordedProfileLine superseded = line("DNS Server", 6, "viagrp", "");
  superseded.effective = false;
  NetworkState net;
  ProxyGroupBuilder groups(&net);
  struct Case {
    std::vector<RecordedProfileLine> lines;
    std::string expected;
  } cases[] = {
      {{line("Rule", 3, "", "DIRECT"), line("Rule", 4, "", "G"), line("Rule", 5, "", "a")}, ""},
      {{line("Rule", 3, "", "broken"), line("Rule", 7, "", "broken")},
       "m.module:3 [Rule] unknown or invalid policy: broken"},
      {{line("Rule", 2, "", "G"), line("Rule", 9, "", "Skipped")},
       "m.module:9 [Rule] unknown or invalid policy: Skipped"},
      {{line("Rule", 2, "", "missing")}, "m.module:2 [Rule] unknown or invalid policy: missing"},
      {{line("DNS Server", 6, "viagrp", "")}, "m.module:6 [DNS Server] unknown or invalid policy: nosuch"},
      {{superseded}, ""},  // a module replaced that server line
  };
  for (const auto& k : cases) {
    test::LogCapture log;
    c.recordedLines = k.lines;
    EXPECT_EQ(validatePolicyRefs(buildFake, groups, c), k.expected);
    EXPECT_TRUE(log.lines.empty());  // the builders' messages are discarded
  }
}

}  // namespace
}  // namespace quor
