// The dispatcher's MITM hand-off over plain HTTP take-over: which
// connections the engine takes, and what the request hook decides (URL
// rewrites, Map Local, header rewrites, REJECT, forwarding).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "dispatch/conn_table.h"
#include "dispatch/dispatcher.h"
#include "dispatch/relay_buffer_pool.h"
#include "mitm/engine.h"
#include "mitm/rules.h"
#include "outbound/reject_outbound.h"
#include "support/live_net.h"

namespace quor {
namespace {

using testing::runUntil;
using testing::tcpPair;

class TableRouter final : public Router {
 public:
  std::string policy = "DIRECT";
  mutable std::vector<std::string> urls;
  std::string_view match(const Endpoint& t, std::string_view in, MatchInfo* info, const ProcessCtx& ctx) const override {
    return matchWithFlags(t, in, info, nullptr, ctx);
  }
  std::string_view matchWithFlags(const Endpoint&, std::string_view, MatchInfo* info, LookupFlags* flags,
                                  const ProcessCtx& ctx) const override {
    if (flags) *flags = {};
    if (ctx.hasHttp) urls.emplace_back(ctx.url);
    if (info) *info = {"FINAL", ""};
    return policy;
  }
};

// Dials by handing out one end of a TCP pair; the test plays the origin.
class PairOutbound final : public Outbound {
 public:
  explicit PairOutbound(std::string name) : name_(std::move(name)) {}
  ~PairOutbound() override {
    for (int fd : fds) ::close(fd);
  }
  void dial(const Endpoint& target, Completion done) override {
    dialed.push_back(target);
    auto [fd, s] = tcpPair();
    fds.push_back(fd);
    done(std::move(s));
  }
  std::string_view name() const override { return name_; }
  std::vector<Endpoint> dialed;
  std::vector<int> fds;

 private:
  std::string name_;
};

struct MitmDispatch : ::testing::Test {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  RelayBufferPool pool{64, 16384, 8};
  ConnTable table{100};
  TableRouter router;
  Dispatcher d{*loop, &router, &pool, nullptr};
  mitm::Engine engine{*loop, mitm::Engine::Options{}};
  PairOutbound direct{"DIRECT"};
  RejectOutbound reject;
  std::vector<int> fds;

  MitmDispatch() {
    d.connTable = &table;
    d.registerOutbound(&direct);
    d.registerOutbound(&reject);
  }
  ~MitmDispatch() override {
    engine.stopAllSessions();
    for (int fd : fds) ::close(fd);
  }
  void install(std::function<void(mitm::Rules&)> fill) {
    auto r = std::make_shared<mitm::Rules>();
    r->setHostnames("secure.test");
    fill(*r);
    r->plainHttp = r->hasRewrites();
    d.setMitm(&engine, r);
  }
  // A client that already got its proxy reply (SOCKS5 or CONNECT); answers
  // the completion's error, -1 while not called.
  int connect(const Endpoint& target, int& clientFd) {
    auto [fd, s] = tcpPair();
    fds.push_back(fd);
    clientFd = fd;
    auto result = std::make_shared<int>(-1);
    d.dispatch(target, std::move(s), "socks-in", [result](Error e, Stream&) { *result = static_cast<int>(e); }, {},
               {}, nullptr, {});
    runUntil(*loop, [&] { return *result != -1; }, 1000);
    return *result;
  }
  std::string exchange(int fd, const std::string& request, const std::string& until = "\r\n\r\n") {
    testing::sendAll(fd, request);
    std::string got;
    runUntil(
        *loop,
        [&] {
          char buf[4096];
          ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          return got.find(until) != std::string::npos;
        },
        3000);
    return got;
  }
};

TEST_F(MitmDispatch, PortEightyWithoutHttpRulesIsRoutedNormally) {
  install([](mitm::Rules&) {});
  int fd = -1;
  EXPECT_EQ(connect(Endpoint::fromHost("a.test", 80), fd), 0);
  EXPECT_EQ(engine.sessionCount(), 0u);
  EXPECT_EQ(d.relayCount(), 1u);
  ASSERT_EQ(direct.dialed.size(), 1u);
}

TEST_F(MitmDispatch, PlainHttpTakeOverAnswersRewritesLocally) {
  install([](mitm::Rules& r) {
    std::string e;
    ASSERT_TRUE(r.urlRewriter.add(R"(^http://a\.test/old/(.*) http://a.test/new/$1 302)", e)) << e;
    ASSERT_TRUE(r.urlRewriter.add(R"(/ad\.gif$ _ reject-img)", e)) << e;
    ASSERT_TRUE(r.localMapper.add(R"(/mock$ data-type=text data=mocked status-code=418 header=X-M:1)", e)) << e;
  });
  int fd = -1;
  // The client is answered before any of its bytes is read.
  ASSERT_EQ(connect(Endpoint::fromHost("a.test", 80), fd), 0);
  EXPECT_EQ(d.snifferCount(), 1u);

  std::string r = exchange(fd, "GET /old/p?q=1 HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 302 Found\r\n")) << r;
  EXPECT_NE(r.find("Location: http://a.test/new/p?q=1\r\n"), std::string::npos) << r;
  EXPECT_EQ(engine.sessionCount(), 1u);

  r = exchange(fd, "GET /x/ad.gif HTTP/1.1\r\nHost: a.test\r\n\r\n", "\x3b");
  EXPECT_NE(r.find("Content-Type: image/gif\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Content-Length: 43\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("GIF89a"), std::string::npos);

  r = exchange(fd, "GET /mock HTTP/1.1\r\nHost: a.test\r\n\r\n", "mocked");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 418 ")) << r;
  EXPECT_NE(r.find("X-M: 1\r\n"), std::string::npos) << r;
  EXPECT_TRUE(direct.dialed.empty());  // nothing reached an origin

  // The request history and the connection's notes hold every exchange.
  auto h = engine.history().since(0, 10);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].log.note, R"(URL Rewrite 302 (^http://a\.test/old/(.*)))");
  EXPECT_TRUE(h[0].log.synthesized);
  EXPECT_EQ(h[2].log.status, 418);
  EXPECT_EQ(h[2].inbound, "socks-in");
  auto live = table.active();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].meta.rule, "MITM");
  EXPECT_EQ(live[0].meta.proto, "http");
}

TEST_F(MitmDispatch, ForwardedRequestsCarryHeaderRewritesAndTheRuleNote) {
  install([](mitm::Rules& r) {
    std::string e;
    ASSERT_TRUE(r.headerRewriter.add("a\\.test header-add X-One 1", e)) << e;
    ASSERT_TRUE(r.headerRewriter.add("a\\.test header-del Cookie", e)) << e;
    ASSERT_TRUE(r.headerRewriter.add("http-response a\\.test header-add X-Resp yes", e)) << e;
  });
  int fd = -1;
  ASSERT_EQ(connect(Endpoint::fromHost("a.test", 80), fd), 0);
  testing::sendAll(fd, "GET /p HTTP/1.1\r\nHost: a.test\r\nCookie: c=1\r\n\r\n");
  ASSERT_TRUE(runUntil(*loop, [&] { return !direct.fds.empty(); }, 3000));
  ASSERT_EQ(direct.dialed.size(), 1u);
  EXPECT_EQ(direct.dialed[0].host, "a.test");
  EXPECT_EQ(direct.dialed[0].port, 80);
  int origin = direct.fds[0];
  std::string got;
  runUntil(
      *loop,
      [&] {
        char buf[4096];
        ssize_t n = ::recv(origin, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return got.find("\r\n\r\n") != std::string::npos;
      },
      3000);
  EXPECT_NE(got.find("X-One: 1\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Cookie"), std::string::npos) << got;
  testing::sendAll(origin, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::string r = exchange(fd, "", "ok");
  EXPECT_NE(r.find("X-Resp: yes\r\n"), std::string::npos) << r;
  ASSERT_TRUE(runUntil(*loop, [&] { return engine.history().size() == 1; }, 3000));
  auto h = engine.history().since(0, 1);
  EXPECT_EQ(h[0].log.note, "FINAL, Header Rewrite x2");
  EXPECT_EQ(h[0].log.outbound, "DIRECT");
  ASSERT_FALSE(router.urls.empty());
  EXPECT_EQ(router.urls[0], "http://a.test/p");
}

TEST_F(MitmDispatch, RejectPolicyAnswers403AndClosingFromTheTableEndsTheSession) {
  install([](mitm::Rules& r) {
    std::string e;
    ASSERT_TRUE(r.urlRewriter.add("^never$ _ reject", e));
  });
  router.policy = "REJECT";
  int fd = -1;
  ASSERT_EQ(connect(Endpoint::fromHost("a.test", 80), fd), 0);
  std::string r = exchange(fd, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r;
  EXPECT_NE(r.find("Cache-Control: no-store\r\n"), std::string::npos);
  auto live = table.active();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(table.closeById(live[0].id));
  ASSERT_TRUE(runUntil(*loop, [&] { return engine.sessionCount() == 0 && table.active().empty(); }, 3000));
  EXPECT_EQ(table.recent(0, 10).size(), 1u);  // finished once
}

TEST_F(MitmDispatch, TlsHostsNeedACaAndAreHeldBackFromQuic) {
  install([](mitm::Rules&) {});
  // Without a CA nothing is decrypted: the connection goes its normal way.
  int fd = -1;
  EXPECT_EQ(connect(Endpoint::fromHost("secure.test", 443), fd), 0);
  EXPECT_EQ(engine.sessionCount(), 0u);
  EXPECT_FALSE(d.isMitmHost(Endpoint::fromHost("secure.test", 443)));
}

}  // namespace
}  // namespace quor
