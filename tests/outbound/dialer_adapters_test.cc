#include <gtest/gtest.h>

#include <map>

#include "core/config_diagnostics.h"
#include "outbound/dialer_adapters.h"

namespace quor {
namespace {

// A policy that counts its dials and answers each with a fixed error.
class CountingOutbound final : public Outbound {
 public:
  CountingOutbound(std::string name, Error answer, PacketDialer* udp = nullptr)
      : name_(std::move(name)), answer_(answer), udp_(udp) {}
  void dial(const Endpoint&, Completion done) override {
    ++dials;
    done(answer_);
  }
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return udp_; }
  int dials = 0;

 private:
  std::string name_;
  Error answer_;
  PacketDialer* udp_;
};

class QuicPacketDialer final : public PacketDialer {
 public:
  void dial(const Endpoint&, Completion done) override { done(Error::Timeout); }
  bool suitsQuic() const override { return true; }
};

struct Table {
  std::map<std::string, Outbound*, std::less<>> byName;
  PolicyLookup lookup() {
    return [this](std::string_view n) -> Outbound* {
      auto it = byName.find(n);
      return it == byName.end() ? nullptr : it->second;
    };
  }
};

Error dialOnce(Dialer& d) {
  Error e = Error::Ok;
  int calls = 0;
  d.dial(Endpoint::fromHost("t.test", 80), [&](Result<StreamPtr> r) {
    e = r.error();
    ++calls;
  });
  EXPECT_EQ(calls, 1);  // failures complete before dial returns
  return e;
}

TEST(RoutedDialer, RejectUnknownAndUndecidedPoliciesFailWithRoute) {
  Table t;
  CountingOutbound reject("REJECT", Error::Rejected), proxy("p", Error::Timeout);
  t.byName = {{"REJECT", &reject}, {"p", &proxy}};
  std::string answer;
  RoutedDialer d(t.lookup(), [&](const Endpoint&) { return answer; });
  for (std::string policy : {"REJECT", "", "missing"}) {
    answer = policy;
    EXPECT_EQ(dialOnce(d), Error::Route) << policy;
  }
  EXPECT_EQ(reject.dials, 0);
  answer = "p";
  EXPECT_EQ(dialOnce(d), Error::Timeout);
  EXPECT_EQ(proxy.dials, 1);
}

TEST(ChainDialer, LooksThePolicyUpAtEveryDial) {
  Table t;
  ChainDialer d(t.lookup(), "later", "entry");
  {
    ConfigDiagnostics diag;
    EXPECT_EQ(dialOnce(d), Error::Config);
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_EQ(diag.entries[0].message,
              "outbound 'entry' proxy chain 'later' does not exist or failed to initialize, dial failed");
  }
  CountingOutbound later("later", Error::Eof);
  t.byName["later"] = &later;  // a reload added it
  EXPECT_EQ(dialOnce(d), Error::Eof);
}

TEST(ChainPacketDialer, NeedsAPolicyThatCarriesUdp) {
  Table t;
  CountingOutbound tcpOnly("tcp-only", Error::Ok);
  QuicPacketDialer quic;
  CountingOutbound withUdp("with-udp", Error::Ok, &quic);
  t.byName = {{"tcp-only", &tcpOnly}, {"with-udp", &withUdp}};
  ChainPacketDialer none(t.lookup(), "tcp-only", "entry");
  ConfigDiagnostics diag;
  Error e = Error::Ok;
  none.dial(Endpoint::fromHost("t.test", 53), [&](Result<DatagramPtr> r) { e = r.error(); });
  EXPECT_EQ(e, Error::Config);
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message,
            "outbound 'entry' proxy chain 'tcp-only' does not exist or does not forward UDP, dial failed");
  EXPECT_FALSE(none.suitsQuic());
  ChainPacketDialer good(t.lookup(), "with-udp", "entry");
  EXPECT_TRUE(good.suitsQuic());
  good.dial(Endpoint::fromHost("t.test", 53), [&](Result<DatagramPtr> r) { e = r.error(); });
  EXPECT_EQ(e, Error::Timeout);
}

TEST(DeferredDialer, FailsWithConfigUntilItsFunctionIsSet) {
  DeferredDialer d;
  EXPECT_EQ(dialOnce(d), Error::Config);
  d.dialFn = [](const Endpoint&, Dialer::Completion done) { done(Error::Rejected); };
  EXPECT_EQ(dialOnce(d), Error::Rejected);
}

}  // namespace
}  // namespace quor
