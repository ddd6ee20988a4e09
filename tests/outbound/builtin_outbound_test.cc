#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "outbound/direct_outbound.h"
#include "outbound/reject_outbound.h"

namespace quor {
namespace {

// Answers each dial with the error it was given, and remembers the targets.
class ScriptedDialer final : public Dialer {
 public:
  explicit ScriptedDialer(Error answer) : answer_(answer) {}
  void dial(const Endpoint& target, Completion done) override {
    targets.push_back(target);
    done(Result<StreamPtr>(answer_));
  }
  std::vector<Endpoint> targets;

 private:
  Error answer_;
};

class NullPacketDialer final : public PacketDialer {
 public:
  void dial(const Endpoint&, Completion) override {}
  bool suitsQuic() const override { return true; }
};

TEST(RejectOutbound, FailsInsideDialAndCarriesNothing) {
  RejectOutbound reject;
  int calls = 0;
  Error seen = Error::Ok;
  bool hadStream = true;
  reject.dial(Endpoint::fromHost("example.com", 443), [&](Result<StreamPtr> r) {
    ++calls;
    seen = r.error();
    hadStream = r.hasValue();
  });
  EXPECT_EQ(calls, 1);  // already done when dial returns
  EXPECT_EQ(seen, Error::Rejected);
  EXPECT_FALSE(hadStream);
  EXPECT_EQ(reject.name(), "REJECT");
  EXPECT_EQ(reject.packetDialer(), nullptr);
}

TEST(BuiltinOutbounds, DefaultsLeavePathProbeAndCurrentAlone) {
  ScriptedDialer tcp(Error::Timeout);
  DirectOutbound direct(tcp, "DIRECT");
  RejectOutbound reject;
  for (Outbound* o : std::vector<Outbound*>{&direct, &reject}) {
    std::vector<std::string> path{"Proxy"};
    Error seen = Error::Ok;
    o->dialTraced(Endpoint::fromIp("127.0.0.1", 9, false), [&](Result<StreamPtr> r) { seen = r.error(); }, &path);
    EXPECT_NE(seen, Error::Ok) << o->name();
    EXPECT_EQ(path, std::vector<std::string>{"Proxy"}) << o->name();
    o->dialTraced(Endpoint::fromIp("127.0.0.1", 9, false), [](Result<StreamPtr>) {}, nullptr);

    bool called = false;
    EXPECT_FALSE(o->probe(1000, true, [&](int) { called = true; })) << o->name();
    EXPECT_FALSE(called) << o->name();
    EXPECT_TRUE(o->current().empty()) << o->name();
    o->retire();
    o->dropSessions();
  }
}

TEST(DirectOutbound, HandsTheTargetToItsDialerAndReportsItsErrorsUnchanged) {
  ScriptedDialer tcp(Error::Timeout);
  DirectOutbound direct(tcp, "home-direct");
  Error seen = Error::Ok;
  direct.dial(Endpoint::fromHost("example.com", 80), [&](Result<StreamPtr> r) { seen = r.error(); });
  ASSERT_EQ(tcp.targets.size(), 1u);
  EXPECT_EQ(tcp.targets[0], Endpoint::fromHost("example.com", 80));
  EXPECT_EQ(seen, Error::Timeout);
  EXPECT_EQ(direct.name(), "home-direct");

  EXPECT_EQ(direct.packetDialer(), nullptr);  // never set: no UDP
  NullPacketDialer udp;
  direct.setPacketDialer(&udp);
  EXPECT_EQ(direct.packetDialer(), &udp);
}

}  // namespace
}  // namespace quor
