#include <gtest/gtest.h>

#include <filesystem>

#include "app/group_wiring.h"
#include "outbound/groups/proxy_group_builder.h"
#include "outbound/groups/selector_outbound.h"
#include "rules/net_condition.h"
#include "support/log_capture.h"

namespace quor::app {
namespace {

class Fake final : public Outbound {
 public:
  explicit Fake(std::string n) : name_(std::move(n)) {}
  void dial(const Endpoint&, Completion done) override { done(Error::Timeout); }
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

struct Build {
  NetworkState net;
  OutboundIndex index;
  OutboundTable table{index};
  explicit Build(const Config& c) {
    table.proxyBuilder = [](const Config&, const OutboundCfg& e, ProxySlot& slot) {
      slot.entry = e;
      slot.outbound = std::make_shared<Fake>(e.name);
      return true;
    };
    table.groupBuilder = ProxyGroupBuilder(&net);
    buildOutboundTable(table, c);
  }
};

TEST(GroupWiring, ASelectionSurvivesARestartThroughTheStateFile) {
  namespace fs = std::filesystem;
  const std::string dir = (fs::temp_directory_path() / ("quor-sel-" + std::to_string(::getpid()))).string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  FileStateStore store(dir);
  Config c;
  for (const char* n : {"a", "b"}) {
    OutboundCfg p;
    p.name = n;
    p.type = "fake";
    c.proxies.push_back(p);
  }
  ProxyGroupCfg sel{"sel", "select", {"a", "b"}, {}, {}, {}};
  ProxyGroupCfg fb{"fb", "fallback", {"a", "b"}, {}, {}, {}};
  c.proxyGroups = {sel, fb};
  {
    Build first(c);
    ASSERT_TRUE(first.table.selectors[0]->select("b"));
    ASSERT_TRUE(saveSelections(groupStateSnapshot(first.table), store, "id1"));
  }
  Build second(c);
  EXPECT_EQ(second.table.selectors[0]->selectedName(), "a");
  test::LogCapture log;
  restoreSelections(second.table, loadStateTables(store, "id1"));
  EXPECT_EQ(second.table.selectors[0]->selectedName(), "b");
  EXPECT_TRUE(log.has("[Proxy Group] 'sel' restored selection 'b'"));
  // Only select groups are saved; another profile's file is not applied.
  StateTables t = loadStateTables(store, "id1");
  EXPECT_EQ(t.find("select")->size(), 1u);
  Build third(c);
  restoreSelections(third.table, loadStateTables(store, "other"));
  EXPECT_EQ(third.table.selectors[0]->selectedName(), "a");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quor::app
