// The shell's own fetches (scripts, site icons) are routed by the rules in
// every route mode, and by the rules swapped in last.
#include "app/fetch_route.h"

#include <gtest/gtest.h>

#include "app/icon_wiring.h"
#include "core/event_loop.h"

namespace quor::app {
namespace {

std::shared_ptr<RuleRouter> rules(const std::string& policy) {
  auto r = std::make_shared<RuleRouter>();
  r->addRule(RuleKind::Domain, "a.test", policy, false);
  r->addRule(RuleKind::Match, "", "FIN", false);
  return r;
}

TEST(FetchRoute, RulesDecideInEveryModeAndFollowSwaps) {
  auto loop = createEventLoop();
  HotRouter hot(rules("A"));
  auto script = rulesRoute(hot, "script");
  std::vector<std::string> looked;
  IconDialerHolder holder;
  iconTlsDialer(holder, *loop, rulesRoute(hot, "site-icons"), [&looked](std::string_view name) -> Outbound* {
    looked.emplace_back(name);
    return nullptr;
  });
  ASSERT_TRUE(holder.routed);
  auto iconPolicy = [&](const std::string& host) {
    looked.clear();
    holder.routed->dial(Endpoint::fromHost(host, 443), [](Result<StreamPtr>) {});
    return looked.empty() ? std::string("-") : looked.back();
  };
  for (RouteMode mode : {RouteMode::Rule, RouteMode::Global, RouteMode::Direct}) {
    hot.setMode(mode);
    SCOPED_TRACE(routeModeName(mode));
    EXPECT_EQ(script(Endpoint::fromHost("a.test", 443)), "A");
    EXPECT_EQ(script(Endpoint::fromHost("b.test", 443)), "FIN");
    EXPECT_EQ(iconPolicy("a.test"), "A");
    EXPECT_EQ(iconPolicy("b.test"), "FIN");
  }
  hot.swap(rules("B"), *loop);
  EXPECT_EQ(script(Endpoint::fromHost("a.test", 443)), "B");
  EXPECT_EQ(iconPolicy("a.test"), "B");
}

}  // namespace
}  // namespace quor::app
