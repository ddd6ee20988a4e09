// The reclaim round over retired generations: the grace period, connections
// holding a slot by policy, by chain and through an underlying proxy.
#include "app/reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "dispatch/conn_table.h"
#include "outbound/outbound_table.h"
#include "rules/hot_router.h"
#include "rules/rule_router.h"
#include "rules/rule_set.h"

namespace quor::app {
namespace {

ProxySlot proxy(const std::string& name, const std::string& underlying = "") {
  ProxySlot s;
  s.entry.name = name;
  s.entry.type = "socks5";
  if (!underlying.empty()) s.entry.params["underlying-proxy"] = underlying;
  return s;
}

GroupSlot group(const std::string& name) {
  GroupSlot g;
  g.entry.name = name;
  return g;
}

struct Fixture {
  OutboundIndex index;
  OutboundTable table{index};
  ConnTable conns{100};
  AppControlFacade facade;
  ReloadContext ctx;
  Fixture() {
    facade.connTable = &conns;
    ctx.facade = &facade;
    ctx.outboundTable = &table;
  }
  void retire(uint64_t atMs, std::vector<ProxySlot> proxies, std::vector<GroupSlot> groups) {
    RetiredGeneration g;
    g.retiredMonoMs = atMs;
    for (auto& p : proxies) g.names.push_back(p.entry.name);
    for (auto& x : groups) g.names.push_back(x.entry.name);
    for (auto& p : proxies) g.proxies.push_back(std::move(p));
    for (auto& x : groups) g.groups.push_back(std::move(x));
    table.retired.push_back(std::move(g));
  }
  uint64_t connect(const std::string& policy, std::vector<std::string> chain = {}) {
    ConnTable::Meta m;
    m.network = "tcp";
    m.policy = policy;
    m.chain = std::move(chain);
    return conns.add(std::move(m), [] {});
  }
};

TEST(ReclaimRetired, KeepsWhatLiveConnectionsReachAndFreesTheRest) {
  Fixture f;
  std::vector<ProxySlot> ps;
  ps.push_back(proxy("held"));
  ps.push_back(proxy("front", "hop"));
  ps.push_back(proxy("hop"));
  ps.push_back(proxy("idle"));
  std::vector<GroupSlot> gs;
  gs.push_back(group("grp"));
  gs.push_back(group("oldgrp"));
  f.retire(1000, std::move(ps), std::move(gs));
  uint64_t held = f.connect("held");
  uint64_t viaFront = f.connect("x", {"grp", "front"});

  // Younger than the grace period: untouched.
  EXPECT_EQ(reclaimRetired(f.ctx, 1000 + 59999), 0u);
  ASSERT_EQ(f.table.retired.size(), 1u);
  EXPECT_EQ(f.table.retired[0].proxies.size(), 4u);

  // "hop" is only reached as front's underlying proxy, yet it stays.
  EXPECT_EQ(reclaimRetired(f.ctx, 1000 + 60000), 2u);
  ASSERT_EQ(f.table.retired.size(), 1u);
  std::vector<std::string> left;
  for (auto& p : f.table.retired[0].proxies) left.push_back(p.entry.name);
  EXPECT_EQ(left, (std::vector<std::string>{"held", "front", "hop"}));
  ASSERT_EQ(f.table.retired[0].groups.size(), 1u);
  EXPECT_EQ(f.table.retired[0].groups[0].entry.name, "grp");

  f.conns.finish(viaFront);
  EXPECT_EQ(reclaimRetired(f.ctx, 200000), 3u);
  f.conns.finish(held);
  EXPECT_EQ(reclaimRetired(f.ctx, 200000), 1u);
  EXPECT_TRUE(f.table.retired.empty());
}

// A local rule set the reload could not read would drop its rule: the reload
// is refused, naming why, and a readable one passes.
TEST(ReloadProfile, ALocalRuleSetItCannotReadRefusesTheReload) {
  char tmpl[] = "/tmp/quor-reload-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string big = dir + "/big.list", small = dir + "/small.list", profile = dir + "/p.conf";
  std::ofstream(small) << "DOMAIN,ads.example\n";
  std::ofstream(big) << "DOMAIN,ads.example\n";
  ASSERT_EQ(::truncate(big.c_str(), off_t(kMaxRuleSetFileBytes + 1)), 0);
  Fixture f;
  f.ctx.stateFolder = dir;
  struct Case {
    std::string set, error;
  } cases[] = {
      {big, "rule set '" + big + "' is larger than 67108864 bytes, reload refused (the running rules stay)"},
      {dir, "rule set '" + dir + "' is not a regular file, reload refused (the running rules stay)"},
      {dir + "/missing.list",
       "rule set '" + dir + "/missing.list' is missing or unreadable, reload refused (the running rules stay)"},
      {small, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    std::ofstream(profile) << "[Rule]\nRULE-SET," << c.set << ",REJECT\nFINAL,DIRECT\n";
    ModuleProfile next;
    reloadProfile(f.ctx, next, profile);
    EXPECT_EQ(next.message, c.error);
  }

  // A set the running profile names but its router already went without
  // (dropped at start-up) holds nothing back; one the router holds does.
  Config running;
  running.rules = {RuleCfg{"RULE-SET", big, "REJECT"}, RuleCfg{"RULE-SET", small, "REJECT"}};
  auto router = std::make_shared<RuleRouter>();
  router->addRule(RuleKind::RuleSet, small, "REJECT", false);
  HotRouter hot(router);
  f.ctx.running = &running;
  f.ctx.hotRouter = &hot;
  ASSERT_EQ(::truncate(small.c_str(), off_t(kMaxRuleSetFileBytes + 1)), 0);
  std::ofstream(profile) << "[Rule]\nRULE-SET," << big << ",REJECT\nFINAL,DIRECT\n";
  ModuleProfile kept;
  reloadProfile(f.ctx, kept, profile);
  EXPECT_EQ(kept.message, "");
  std::ofstream(profile) << "[Rule]\nRULE-SET," << small << ",REJECT\nFINAL,DIRECT\n";
  ModuleProfile lost;
  reloadProfile(f.ctx, lost, profile);
  EXPECT_EQ(lost.message, "rule set '" + small + "' is larger than 67108864 bytes, reload refused (the running rules stay)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quor::app

namespace quor::app {
namespace {

// A reload's level goes through the facade, so the level it reports is the
// new one even after an earlier change at run time.
TEST(ApplyReload, LogLevelChangeIsWhatTheFacadeReports) {
  Fixture f;
  Config running;
  running.general.logLevel = LogLevel::Info;
  f.ctx.running = &running;
  f.facade.config = &running;
  f.facade.setLogLevel(LogLevel::Warn);
  ModuleProfile next;
  static_cast<Config&>(next) = running;
  next.general.logLevel = LogLevel::Debug;
  AppControlFacade::ReloadReport report;
  applyReload(f.ctx, report, next);
  EXPECT_EQ(report.applied, std::vector<std::string>{"loglevel"});
  EXPECT_EQ(f.facade.currentLogLevel(), LogLevel::Debug);
  EXPECT_EQ(running.general.logLevel, LogLevel::Debug);
  setLogLevel(LogLevel::Info);
}

}  // namespace
}  // namespace quor::app
