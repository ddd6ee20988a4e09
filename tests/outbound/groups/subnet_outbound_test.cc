#include <gtest/gtest.h>

#include "core/config_diagnostics.h"
#include "outbound/groups/subnet_outbound.h"

namespace quor {
namespace {

class Named final : public Outbound {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  void dial(const Endpoint&, Completion done) override {
    ++dials;
    done(Error::Timeout);
  }
  std::string_view name() const override { return name_; }
  int dials = 0;

 private:
  std::string name_;
};

SubnetOutbound::Branch branch(const char* cond, const char* policy) {
  SubnetOutbound::Branch b;
  EXPECT_TRUE(NetCondition::parse(cond, b.condition));
  b.policy = policy;
  return b;
}

std::string dialPath(SubnetOutbound& g, Error* err = nullptr) {
  std::vector<std::string> path;
  g.dialTraced(Endpoint::fromHost("t.test", 80), [&](Result<StreamPtr> r) {
    if (err) *err = r.error();
  }, &path);
  return path.empty() ? "" : path[0];
}

TEST(SubnetOutbound, FollowsTheNetworkAtEveryDial) {
  Named a("A"), b("B"), c("C"), x("X");
  OutboundIndex index{{"A", &a}, {"B", &b}, {"C", &c}, {"X", &x}};
  NetworkState net;
  SubnetOutbound g("net", "C",
                   {branch("SSID:home*", "A"), branch("SSID:cafe", "missing"), branch("ROUTER:10.0.0.1", "B"),
                    branch("SSID:cafe", "X")},
                   &net);
  {
    ConfigDiagnostics diag;  // the missing branch policy is removed with a warning
    EXPECT_EQ(g.resolveBranches(index), 4u);
    ASSERT_EQ(diag.entries.size(), 1u);
  }
  EXPECT_EQ(g.boundNames(), (std::vector<std::string>{"C", "A", "B", "X"}));
  struct Case {
    const char* ssid;
    const char* router;
    const char* chosen;
  } cases[] = {
      {"home-5G", "10.0.0.1", "A"},
      {"office", "10.0.0.1", "B"},
      {"office", "192.168.1.1", "C"},
      // The first matching branch names an unknown policy: the default, not X.
      {"cafe", "10.0.0.1", "C"},
  };
  EXPECT_EQ(dialPath(g), "C");  // unknown network: the default
  for (const auto& c : cases) {
    net.update("WIFI", c.ssid, "", c.router);
    EXPECT_EQ(dialPath(g), c.chosen) << c.ssid;
    EXPECT_EQ(g.currentBranch(), c.chosen);
  }
  EXPECT_GT(a.dials + b.dials + c.dials, 0);
  EXPECT_EQ(x.dials, 0);
}

TEST(SubnetOutbound, DefaultMissingOrUnsetWarnsAndFailsUnmatchedTraffic) {
  Named a("A");
  OutboundIndex index{{"A", &a}};
  NetworkState net;
  for (auto [def, suffix] : {std::pair{"C", " 'C' unavailable"}, {"", " not set"}}) {
    SubnetOutbound g("net", def, {branch("SSID:home", "A"), branch("TYPE:WIFI", "A")}, &net);
    ConfigDiagnostics diag;
    EXPECT_EQ(g.resolveBranches(index), 1u);  // named twice, bound once
    ASSERT_FALSE(diag.entries.empty());
    EXPECT_EQ(diag.entries.back().message,
              std::string("[Proxy Group] 'net' default") + suffix + ", traffic that matches no branch will fail");
    net.update("CELLULAR", "", "", "");
    Error e = Error::Ok;
    EXPECT_EQ(dialPath(g, &e), "");
    EXPECT_EQ(e, Error::Route);
    EXPECT_EQ(g.packetDialer(), nullptr);
    net.update("WIFI", "home", "", "");
    EXPECT_EQ(dialPath(g), "A");
  }
}

}  // namespace
}  // namespace quor
