// Route modes and swapping the rule list under a running loop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "rules/hot_router.h"

namespace quor {
namespace {

std::shared_ptr<RuleRouter> routerWith(const std::string& host, const std::string& policy) {
  auto r = std::make_shared<RuleRouter>();
  r->addRule(RuleKind::Domain, host, policy, false);
  r->addRule(RuleKind::IpCidr, "10.0.0.0/8", "TEN", false);
  return r;
}

struct LogCapture {
  LogCapture() {
    setLogTap([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { setLogTap({}); }
  bool has(std::string_view s) const {
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

TEST(HotRouter, ModesBypassRules) {
  HotRouter hot(routerWith("a.test", "A"));
  Endpoint domain = Endpoint::fromHost("b.test", 443);
  Router::LookupFlags flags;
  EXPECT_EQ(hot.matchWithFlags(domain, "", nullptr, &flags, {}), "");
  EXPECT_TRUE(flags.needDns);

  LogCapture log;
  hot.setMode(RouteMode::Global);
  EXPECT_TRUE(log.has("route mode switched to global (all traffic through GLOBAL group, [Rule] bypassed)"));
  flags = {true, true};
  Router::MatchInfo info{"x", "y"};
  EXPECT_EQ(hot.matchWithFlags(domain, "", &info, &flags, {}), "GLOBAL");
  EXPECT_FALSE(flags.needDns);
  EXPECT_FALSE(flags.needProcess);
  EXPECT_EQ(info.rule, "GLOBAL");
  EXPECT_EQ(info.value, "");

  hot.setMode(RouteMode::Direct);
  flags = {true, true};
  EXPECT_EQ(hot.matchWithFlags(Endpoint::fromHost("a.test", 1), "", &info, &flags, {}), "DIRECT");
  EXPECT_EQ(info.rule, "DIRECT");
  EXPECT_FALSE(flags.needDns || flags.needProcess);

  log.lines.clear();
  hot.setMode(RouteMode::Direct);
  EXPECT_TRUE(log.lines.empty());
  hot.setMode(RouteMode::Rule);
  EXPECT_TRUE(log.has("route mode switched to rule (routing by [Rule])"));
  EXPECT_EQ(hot.match(Endpoint::fromHost("A.test", 1), "", nullptr, {}), "A");
  {
    ConfigDiagnostics quiet;  // no log line while a check runs
    log.lines.clear();
    hot.setMode(RouteMode::Global);
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(HotRouter, SwapKeepsOldViewsUntilTheCallbackReturns) {
  auto loop = createEventLoop();
  ASSERT_TRUE(loop);
  HotRouter hot(routerWith("old.test", "OLD-POLICY"));
  std::weak_ptr<RuleRouter> old = hot.current();
  LogCapture log;

  bool checked = false;
  loop->post([&] {
    std::string_view policy = hot.current()->match(Endpoint::fromHost("old.test", 1), "", nullptr, {});
    hot.swap(nullptr, *loop);  // nothing changes
    EXPECT_FALSE(log.has("routing table swapped"));
    auto next = routerWith("new.test", "NEW");
    next->addRule(RuleKind::Match, "", "FIN", false);
    hot.swap(next, *loop);
    EXPECT_TRUE(log.has("[reload] routing table swapped: 3 rules active"));
    EXPECT_FALSE(old.expired());
    EXPECT_EQ(policy, "OLD-POLICY");  // the view into the old router is still readable
    EXPECT_EQ(hot.current()->match(Endpoint::fromHost("old.test", 1), "", nullptr, {}), "FIN");
    EXPECT_EQ(hot.match(Endpoint::fromHost("old.test", 1), "", nullptr, {}), "GLOBAL");
    checked = true;
    loop->post([&] {
      loop->post([&] { loop->stop(); });
    });
  });
  hot.setMode(RouteMode::Global);
  loop->run();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(hot.mode(), RouteMode::Global);  // a swap keeps the mode
}

}  // namespace
}  // namespace quor
