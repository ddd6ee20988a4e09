#include "app/control_facade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/conn_table.h"
#include "outbound/reject_outbound.h"

namespace quor::app {
namespace {

class CountingOutbound final : public Outbound {
 public:
  explicit CountingOutbound(std::string name) : name_(std::move(name)) {}
  void dial(const Endpoint&, Completion done) override { done(Result<StreamPtr>(Error::Io)); }
  std::string_view name() const override { return name_; }
  void dropSessions() override { ++drops; }
  int drops = 0;

 private:
  std::string name_;
};

std::vector<std::string> names(const ControlFacade& f) {
  std::vector<std::string> out;
  for (Outbound* o : f.outbounds) out.emplace_back(o->name());
  return out;
}

TEST(ControlFacade, OutboundListIsRefilledInTableOrder) {
  ControlFacade facade;
  auto direct = std::make_shared<CountingOutbound>("DIRECT");
  auto reject = std::make_shared<RejectOutbound>();
  CountingOutbound hk("hk"), jp("jp"), group("Proxy");
  registerOutbounds(facade, {direct, reject}, {&hk, nullptr, &jp}, {&group});
  EXPECT_EQ(names(facade), (std::vector<std::string>{"DIRECT", "REJECT", "hk", "jp", "Proxy"}));
  // A reload that removed "hk": the list no longer holds it.
  registerOutbounds(facade, {direct, reject}, {&jp}, {&group});
  EXPECT_EQ(names(facade), (std::vector<std::string>{"DIRECT", "REJECT", "jp", "Proxy"}));
}

TEST(ControlFacade, CloseAllClosesDropsAndThenReportsTheNetworkChange) {
  ControlFacade facade;
  CountingOutbound a("a"), b("b");
  registerOutbounds(facade, {}, {&a, &b}, {});
  std::vector<std::string> order;
  facade.setNetworkChangeHandler([&] { order.push_back("network-change"); });

  EXPECT_EQ(facade.closeAllConnections(), 0u);  // no table: nothing closed, the rest still runs
  EXPECT_EQ(a.drops + b.drops, 2);
  EXPECT_EQ(order, std::vector<std::string>{"network-change"});

  ConnTable table(10);
  facade.connTable = &table;
  order.clear();
  uint64_t id = 0;
  id = table.add({}, [&] {  // as a relay does: the hook ends the connection
    order.push_back("closed");
    table.finish(id);
  });
  EXPECT_EQ(facade.closeAllConnections(), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"closed", "network-change"}));
  EXPECT_EQ(a.drops, 2);

  facade.setNetworkChangeHandler(nullptr);  // as at shutdown
  EXPECT_EQ(facade.closeAllConnections(), 0u);
  EXPECT_EQ(b.drops, 3);
}

}  // namespace
}  // namespace quor::app
