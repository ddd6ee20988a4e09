#include "core/tcp_dialer.h"

#include <dirent.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/egress_binding.h"
#include "core/tcp_listener.h"
#include "support/netns.h"

namespace quor {
namespace {

Endpoint v4(const std::string& ip, uint16_t port = 80) { return Endpoint{"name.test", ip, port, false}; }
Endpoint v6(const std::string& ip, uint16_t port = 80) { return Endpoint{"name.test", ip, port, true}; }

std::vector<std::string> ips(const std::vector<Endpoint>& eps) {
  std::vector<std::string> out;
  for (auto& e : eps) out.push_back(e.ip);
  return out;
}

TEST(OrderCandidates, FollowsThePolicy) {
  std::vector<Endpoint> mixed = {v6("6::1"), v6("6::2"), v4("4.0.0.1"), v4("4.0.0.2")};
  std::vector<Endpoint> manyV4;
  for (int i = 1; i <= 7; ++i) manyV4.push_back(v4("4.0.0." + std::to_string(i)));
  manyV4.push_back(v6("6::1"));
  struct Case {
    std::vector<Endpoint> in;
    IpVersion policy;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {mixed, IpVersion::Dual, 6, {"6::1", "4.0.0.1", "6::2", "4.0.0.2"}},
      {{v4("4.0.0.1"), v4("4.0.0.2"), v6("6::1")}, IpVersion::Dual, 6, {"6::1", "4.0.0.1", "4.0.0.2"}},
      {manyV4, IpVersion::PreferV4, 6, {"4.0.0.1", "4.0.0.2", "4.0.0.3", "4.0.0.4", "4.0.0.5", "6::1"}},
      {mixed, IpVersion::PreferV6, 6, {"6::1", "6::2", "4.0.0.1", "4.0.0.2"}},
      {{v6("6::1"), v6("6::2")}, IpVersion::PreferV4, 6, {"6::1", "6::2"}},
      {mixed, IpVersion::V4Only, 6, {"4.0.0.1", "4.0.0.2"}},
      {mixed, IpVersion::V6Only, 6, {"6::1", "6::2"}},
      {manyV4, IpVersion::Dual, 6, {"6::1", "4.0.0.1", "4.0.0.2", "4.0.0.3", "4.0.0.4", "4.0.0.5"}},
      {{v4("4.0.0.1")}, IpVersion::V6Only, 1, {}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ips(orderCandidates(c.in, c.policy, c.max)), c.want) << ipVersionName(c.policy);
  }
}

// Answers names from a table; a missing name answers the given error.
class TableResolver final : public Resolver {
 public:
  std::map<std::string, Result<std::vector<Endpoint>>> answers;
  int calls = 0;
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    ++calls;
    auto it = answers.find(std::string(host));
    if (it == answers.end()) {
      done(Error::Io);
      return;
    }
    if (!it->second.hasValue()) {
      done(it->second.error());
      return;
    }
    auto list = it->second.value();
    for (auto& e : list) e.port = port;
    done(list);
  }
};

struct Outcome {
  std::optional<Result<StreamPtr>> result;
  uint64_t atMs = 0;
};

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { loop = createEventLoop(); }
  // Dials and runs the loop until the completion arrives (or `limitMs`).
  Outcome dialAndWait(TcpDialer& d, const Endpoint& target, uint32_t limitMs = 12000) {
    Outcome o;
    uint64_t start = monotonicMs();
    d.dial(target, [&](Result<StreamPtr> r) {
      o.result.emplace(std::move(r));
      o.atMs = monotonicMs() - start;
      loop->stop();
    });
    if (!o.result) {
      uint64_t guard = loop->addTimer(limitMs, [&] { loop->stop(); });
      loop->run();
      loop->cancelTimer(guard);
    }
    return o;
  }
  ListenerPtr listen(int* accepted) {
    auto r = TcpListener::open(*loop, "127.0.0.1", 0);
    if (!r.hasValue()) return nullptr;
    ListenerPtr l = r.take();
    l->start([accepted](StreamPtr) { ++*accepted; });
    return l;
  }
  uint16_t closedPort() {
    auto l = TcpListener::open(*loop, "127.0.0.1", 0);
    return l.hasValue() ? l.value()->port() : 1;
  }

  std::unique_ptr<EventLoop> loop;
  TableResolver resolver;
};

TEST_F(DialerTest, RefusalsBeforeAnyConnectCompleteBeforeDialReturns) {
  struct Case {
    IpVersion policy;
    Endpoint target;
    std::vector<Endpoint> answer;
    Error want;
    std::string warning;
  } cases[] = {
      {IpVersion::V6Only, Endpoint::fromIp("10.0.0.1", 80, false), {}, Error::Config,
       "dial 10.0.0.1:80: target address family excluded by ip-version=v6-only, dial failed"},
      {IpVersion::V6Only, Endpoint::fromHost("v4.test", 80), {v4("127.0.0.1")}, Error::Config,
       "dial v4.test:80: domain has no address allowed by ip-version=v6-only (no IPv6 address), dial failed"},
      {IpVersion::V4Only, Endpoint::fromHost("v6.test", 80), {v6("::1")}, Error::Config,
       "dial v6.test:80: domain has no address allowed by ip-version=v4-only (no IPv4 address), dial failed"},
      {IpVersion::Dual, Endpoint{}, {}, Error::Config, ""},
      {IpVersion::Dual, Endpoint::fromHost("empty.test", 80), {}, Error::Io, ""},
  };
  for (auto& c : cases) {
    resolver.answers.clear();
    if (!c.target.host.empty()) resolver.answers.emplace(c.target.host, c.answer);
    TcpDialer d(*loop, resolver);
    d.ipVersion = c.policy;
    ConfigDiagnostics diag;
    std::optional<Error> got;
    d.dial(c.target, [&](Result<StreamPtr> r) { got = r.error(); });
    ASSERT_TRUE(got) << c.target.toString();
    EXPECT_EQ(*got, c.want) << c.target.toString();
    if (c.warning.empty()) {
      EXPECT_TRUE(diag.entries.empty());
    } else {
      ASSERT_EQ(diag.entries.size(), 1u);
      EXPECT_EQ(diag.entries[0].level, LogLevel::Warn);
      EXPECT_EQ(diag.entries[0].message, c.warning);
    }
  }
}

TEST_F(DialerTest, ResolverErrorsPassThroughAndAKnownAddressOutlivesItsName) {
  int accepted = 0;
  auto l = listen(&accepted);
  ASSERT_TRUE(l);
  resolver.answers.emplace("slow.test", Result<std::vector<Endpoint>>(Error::Timeout));
  resolver.answers.emplace("gone.test", std::vector<Endpoint>{});
  TcpDialer d(*loop, resolver);
  EXPECT_EQ(dialAndWait(d, Endpoint::fromHost("slow.test", 80)).result->error(), Error::Timeout);
  Outcome o = dialAndWait(d, Endpoint{"gone.test", "127.0.0.1", l->port(), false});
  ASSERT_TRUE(o.result);
  EXPECT_TRUE(o.result->hasValue());
}

TEST_F(DialerTest, UnavailableInterfaceFailsWithoutFallbackAndIsSkippedWithIt) {
  int accepted = 0;
  auto l = listen(&accepted);
  ASSERT_TRUE(l);
  Endpoint target = Endpoint::fromIp("127.0.0.1", l->port(), false);
  TcpDialer d(*loop, resolver);
  d.interfaceName = "no-such-if0";
  d.interfaceFallback = false;
  {
    ConfigDiagnostics diag;
    std::optional<Error> got;
    d.dial(target, [&](Result<StreamPtr> r) { got = r.error(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Error::Io);
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_EQ(diag.entries[0].message, "dial 127.0.0.1:" + std::to_string(l->port()) +
                                           ": specified interface 'no-such-if0' unavailable and fallback not "
                                           "allowed, dial failed");
  }
  d.interfaceFallback = true;
  EXPECT_TRUE(dialAndWait(d, target).result->hasValue());
  // An interface named by name is bound, not refused.
  d.interfaceName = "lo";
  d.interfaceFallback = false;
  Outcome o = dialAndWait(d, target);
  ASSERT_TRUE(o.result && o.result->hasValue());
  int bound = 0;
  socklen_t len = sizeof bound;
  getsockopt(o.result->value()->socket(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len);
  EXPECT_EQ(static_cast<uint32_t>(bound), interfaceIndexFromText("lo"));
}

TEST_F(DialerTest, ARefusedCandidateStartsTheNextAtOnce) {
  int accepted = 0;
  auto l = listen(&accepted);
  ASSERT_TRUE(l);
  uint16_t closed = closedPort();
  // Ports are per candidate here: the resolver's port applies to all, so
  // give literal endpoints through a name whose answer carries them.
  class Fixed final : public Resolver {
   public:
    std::vector<Endpoint> list;
    void resolve(std::string_view, uint16_t, Completion done) override { done(list); }
  } fixed;
  fixed.list = {Endpoint{"r.test", "127.0.0.1", closed, false}, Endpoint{"r.test", "127.0.0.1", l->port(), false}};
  TcpDialer d(*loop, fixed);
  Outcome o = dialAndWait(d, Endpoint::fromHost("r.test", 80));
  ASSERT_TRUE(o.result);
  ASSERT_TRUE(o.result->hasValue());
  EXPECT_LT(o.atMs, TcpDialer::kStaggerMs) << "waited for the stagger instead of moving on";
  // The stream knows which candidate it reached, as the kernel says.
  Endpoint peer;
  ASSERT_TRUE(o.result->value()->knownPeer(peer));
  EXPECT_EQ(peer.toString(), Endpoint::fromIp("127.0.0.1", l->port(), false).toString());
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getpeername(o.result->value()->socket(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(peer.toString(), Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&a)).toString());
}

TEST_F(DialerTest, AllCandidatesRefusedAnswersClosed) {
  TcpDialer d(*loop, resolver);
  Outcome o = dialAndWait(d, Endpoint::fromIp("127.0.0.1", closedPort(), false));
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result->error(), Error::Closed);
}

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class BlackHoleDialerTest : public DialerTest {
 protected:
  void SetUp() override {
    if (!test::canUseNetNs()) GTEST_SKIP() << "needs root and iproute2";
    ns = std::make_unique<test::NetNs>();
    ASSERT_TRUE(ns->ok());
    ASSERT_TRUE(ns->addBlackHole());
  }
  class Fixed final : public Resolver {
   public:
    std::vector<Endpoint> list;
    void resolve(std::string_view, uint16_t, Completion done) override { done(list); }
  };
  std::unique_ptr<test::NetNs> ns;
};

TEST_F(BlackHoleDialerTest, DeadAddressesCostOneStaggerEach) {
  ns->run([&] {
    loop = createEventLoop();
    int accepted = 0;
    auto l = listen(&accepted);
    ASSERT_TRUE(l);
    Fixed fixed;
    fixed.list = {Endpoint{"h.test", "192.0.2.1", 80, false}, Endpoint{"h.test", "192.0.2.2", 80, false},
                  Endpoint{"h.test", "127.0.0.1", l->port(), false}};
    TcpDialer d(*loop, fixed);
    Outcome o = dialAndWait(d, Endpoint::fromHost("h.test", 80));
    ASSERT_TRUE(o.result);
    ASSERT_TRUE(o.result->hasValue());
    // The third attempt starts two staggers in; the hanging ones are closed.
    EXPECT_GE(o.atMs, 2 * TcpDialer::kStaggerMs);
    EXPECT_LT(o.atMs, 4000u);
  });
}

TEST_F(BlackHoleDialerTest, SixHangingCandidatesFailWithTimeoutAtTheOverallLimit) {
  ns->run([&] {
    loop = createEventLoop();
    Fixed fixed;
    for (int i = 1; i <= 7; ++i) fixed.list.push_back(Endpoint{"h.test", "192.0.2." + std::to_string(i), 80, false});
    int before = openFds();
    {
      TcpDialer d(*loop, fixed);
      Outcome o = dialAndWait(d, Endpoint::fromHost("h.test", 80), 15000);
      ASSERT_TRUE(o.result);
      EXPECT_EQ(o.result->error(), Error::Timeout);
      EXPECT_GE(o.atMs, TcpDialer::kOverallMs);
      EXPECT_LT(o.atMs, TcpDialer::kOverallMs + 3000);
    }
    EXPECT_EQ(openFds(), before);  // every attempt's socket closed
  });
}

TEST_F(BlackHoleDialerTest, DestroyingTheDialerMidDialClosesItsSocketsAndDropsTheCompletion) {
  ns->run([&] {
    loop = createEventLoop();
    Fixed fixed;
    fixed.list = {Endpoint{"h.test", "192.0.2.1", 80, false}, Endpoint{"h.test", "192.0.2.2", 80, false}};
    int before = openFds();
    bool called = false;
    auto d = std::make_unique<TcpDialer>(*loop, fixed);
    d->dial(Endpoint::fromHost("h.test", 80), [&](Result<StreamPtr>) { called = true; });
    loop->addTimer(300, [&] { d.reset(); });  // both attempts in flight by then
    loop->addTimer(400, [&] { loop->stop(); });
    loop->run();
    EXPECT_FALSE(called);
    EXPECT_EQ(openFds(), before);
  });
}

}  // namespace
}  // namespace quor
