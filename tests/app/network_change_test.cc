// The shell's network-change reaction: resolvers rebuilt at once, the
// automatic groups re-tested 1500 ms later unless the device sleeps.
#include "app/network_change.h"

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "core/resolver.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/outbound_table.h"
#include "support/log_capture.h"

namespace quor::app {
namespace {

struct CountingResolver final : Resolver {
  void resolve(std::string_view, uint16_t, Completion done) override { done(Result<std::vector<Endpoint>>(Error::Io)); }
  void onNetworkChange() override { ++changes; }
  int changes = 0;
};

struct NetworkChangeFixture {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  CountingResolver resolver;
  OutboundIndex index;
  OutboundTable table{index};
  SelectorOutbound pick{"pick", {}, SelectorMode::Select, LbStrategy::ConsistentHashing};
  SelectorOutbound fast{"fast", {}, SelectorMode::UrlTest, LbStrategy::ConsistentHashing};
  bool asleep = false;
  NetworkChangeHandler handler{NetworkChangeContext{loop.get(), &resolver, &table, &asleep}};
  test::LogCapture logs;
  NetworkChangeFixture() { table.selectors = {&pick, &fast}; }
  // Runs the loop past the re-test delay.
  void settle() {
    loop->addTimer(NetworkChangeHandler::kRetestDelayMs + 300, [this] { loop->stop(); });
    loop->run();
  }
};

constexpr const char* kRetestLine = "[network] re-testing 1 auto group(s) after network change";

TEST(NetworkChange, RebuildsAtOnceAndRetestsOnlyAutoGroupsOnceForABurst) {
  NetworkChangeFixture f;
  f.handler();
  f.handler();
  EXPECT_EQ(f.resolver.changes, 2);
  EXPECT_FALSE(f.logs.has(kRetestLine));
  f.settle();
  EXPECT_EQ(f.logs.count(kRetestLine), 1u);  // the select group is not measured
}

TEST(NetworkChange, NoRetestWhileAsleepOrAfterFallingAsleep) {
  NetworkChangeFixture f;
  f.asleep = true;
  f.handler();
  EXPECT_EQ(f.resolver.changes, 1);  // sockets are rebuilt all the same
  f.settle();
  f.asleep = false;
  f.handler();
  f.asleep = true;  // asleep before the delay ran out
  f.settle();
  EXPECT_EQ(f.resolver.changes, 2);
  EXPECT_FALSE(f.logs.has("[network] re-testing"));
}

}  // namespace
}  // namespace quor::app
