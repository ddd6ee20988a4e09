#include "app/control_facade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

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

TEST(ControlFacade, LogSubscriberIsNeverCalledAfterUnsubscribing) {
  ControlFacade facade;
  std::atomic<bool> gone{false};
  std::atomic<int> lateCalls{0}, calls{0};
  uint32_t id = facade.subscribeLogs([&](LogLevel, std::string_view) {
    ++calls;
    if (gone.load()) ++lateCalls;
  });
  uint32_t other = facade.subscribeLogs([](LogLevel, std::string_view) {});
  EXPECT_EQ(other, id + 1);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) facade.deliverLogLine(LogLevel::Info, "line");
  });
  while (calls.load() < 100) std::this_thread::yield();
  facade.unsubscribeLogs(id);
  gone = true;
  for (int i = 0; i < 1000; ++i) facade.deliverLogLine(LogLevel::Info, "after");
  stop = true;
  writer.join();
  EXPECT_EQ(lateCalls.load(), 0);
  facade.unsubscribeLogs(other);
  EXPECT_EQ(facade.subscribeLogs([](LogLevel, std::string_view) {}), other + 1);  // ids are never reused
}

TEST(ControlFacade, EgressRepliesInEveryCommonShape) {
  struct Case {
    const char* body;
    const char* ip;
    const char* country;
  } cases[] = {
      {"fl=1\nip=203.0.113.7\nloc=nl\n", "203.0.113.7", "NL"},
      {R"({"ip":" 198.51.100.1 ","country_code":"de"})", "198.51.100.1", "DE"},
      {R"({"origin":"2001:db8::1, 10.0.0.1","location":{"country":"JP"}})", "2001:db8::1", "JP"},
      {R"({"query":"not-an-ip","address":"192.0.2.9","country":"Germany"})", "192.0.2.9", ""},
      {"192.0.2.1", "", ""},
      {"ip=999.1.1.1\nloc=USA", "", ""},
  };
  for (const auto& c : cases) {
    std::string ip, country;
    EXPECT_EQ(parseEgressReply(c.body, ip, country), *c.ip != 0) << c.body;
    EXPECT_EQ(ip, c.ip) << c.body;
    EXPECT_EQ(country, c.country) << c.body;
  }
}

TEST(ControlFacade, ReloadAcceptsOnlyTheLoadedProfile) {
  ControlFacade facade;
  EXPECT_FALSE(facade.reloadConfig("").has_value());  // no handler wired
  std::vector<std::string> asked;
  facade.setConfigPath("/home/u/quor.conf");
  facade.setReloadHandler([&](const std::string& p) {
    asked.push_back(p);
    ControlFacade::ReloadReport r;
    r.ok = true;
    return r;
  });
  EXPECT_TRUE(facade.reloadConfig("")->ok);
  EXPECT_TRUE(facade.reloadConfig("/home/u/quor.conf")->ok);
  auto other = facade.reloadConfig("/etc/shadow");
  EXPECT_FALSE(other->ok);
  EXPECT_EQ(asked, (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace quor::app
