// The dispatcher's MITM hand-off over plain HTTP take-over: which
// connections the engine takes, and what the request hook decides (URL
// rewrites, Map Local, header rewrites, REJECT, forwarding, scripts).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "dispatch/conn_table.h"
#include "dispatch/dispatcher.h"
#include "dispatch/relay_buffer_pool.h"
#include "mitm/ca_store.h"
#include "mitm/engine.h"
#include "mitm/exchange_scripts.h"
#include "mitm/rules.h"
#include "outbound/reject_outbound.h"
#include "qutls/qutls.h"
#include "support/client_hello.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/log_capture.h"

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

// Scripts keyed by the URL's path, answering at once.
class FakeScripts final : public mitm::ExchangeScripts {
 public:
  static std::string path(std::string_view url) {
    size_t p = url.find('/', url.find("://") + 3);
    return std::string(url.substr(p));
  }
  Match requestScript(std::string_view url) const override {
    std::string p = path(url);
    if (p == "/req" || p == "/reply" || p == "/abort") return {true, false, "s"};
    if (p == "/body") return {true, true, "body"};
    return {};
  }
  Match responseScript(std::string_view url) const override {
    std::string p = path(url);
    if (p == "/resp") return {true, false, "r"};
    if (p == "/whole") return {true, true, "whole"};
    return {};
  }
  bool hasResponseScripts() const override { return true; }
  void runRequest(const mitm::Request& request, std::function<void(mitm::RequestScriptResult)> done) override {
    seenUserAgents.push_back(request.head->headers.joined("User-Agent"));
    mitm::RequestScriptResult r;
    r.url = request.url;
    r.note = "Script s (0 ms)";
    std::string p = path(request.url);
    if (p == "/req") {
      h1::HeaderList h;
      h.add("Host", "a.test");
      h.add("User-Agent", "js");
      r.requestHeaders = std::move(h);
      r.path = "/moved";
      r.url = "http://a.test/moved";
    } else if (p == "/reply") {
      r.kind = mitm::RequestScriptResult::LocalReply;
      r.status = 418;
      r.body = "tea";
    } else {
      r.kind = mitm::RequestScriptResult::Abort;
    }
    done(std::move(r));
  }
  mitm::BodyScript requestBodyScript(const mitm::Request&) override {
    mitm::BodyScript b;
    b.name = "body";
    b.maxBytes = 1024;
    b.hook = [this](std::string body, bool, std::function<void(mitm::BodyEdit)> done) {
      bodies.push_back(body);
      mitm::BodyEdit e;
      e.kind = mitm::BodyEdit::Modify;
      e.body = "NEW!";
      done(std::move(e));
    };
    return b;
  }
  bool runResponse(const mitm::ResponseView& view, std::function<void(mitm::ResponseEdit)> done) override {
    std::string p = path(view.url);
    if (p != "/resp") return false;
    mitm::ResponseEdit e;
    e.kind = mitm::ResponseEdit::Modify;
    h1::HeaderList h = view.response.headers;
    h.add("X-S", "yes");
    e.headers = std::move(h);
    done(std::move(e));
    return true;
  }
  std::vector<std::string> seenUserAgents;
  std::vector<std::string> bodies;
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
    r->plainHttp = r->plainHttp || r->hasRewrites();  // scripts set it themselves
    d.setMitm(&engine, r);
  }
  // Everything read from `fd` until `until` shows up (or 3 s pass).
  std::string readUntil(int fd, const std::string& until) {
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
  EXPECT_EQ(direct.dialed.size(), 1u);
  EXPECT_FALSE(d.isMitmHost(Endpoint::fromHost("secure.test", 443)));

  // With one the host's connections go to the engine and its QUIC is held back.
  ASSERT_TRUE(engine.installCa(qutls_ca_generate("test", 1)));
  ASSERT_TRUE(engine.hasContexts());
  EXPECT_TRUE(d.isMitmHost(Endpoint::fromHost("Secure.Test", 443)));
  EXPECT_FALSE(d.isMitmHost(Endpoint::fromHost("other.test", 443)));
  EXPECT_FALSE(d.isMitmHost(Endpoint::fromHost("secure.test", 8443)));
  ASSERT_EQ(connect(Endpoint::fromHost("secure.test", 443), fd), 0);
  std::vector<uint8_t> hello = testing::clientHello("secure.test");
  testing::sendAll(fd, std::string(hello.begin(), hello.end()));
  // The engine takes it (the hello is too thin for a handshake, so the
  // session ends soon after); nothing is dialed for it.
  auto taken = [&] {
    for (const auto& r : table.recent(0, 10))
      if (r.entry.meta.rule == "MITM" && r.entry.meta.targetHost == "secure.test") return true;
    for (const auto& e : table.active())
      if (e.meta.rule == "MITM" && e.meta.targetHost == "secure.test") return true;
    return false;
  };
  EXPECT_TRUE(runUntil(*loop, taken, 3000));
  EXPECT_EQ(direct.dialed.size(), 1u);
}

// A client that named a decrypted host owes a ClientHello: bytes of no TLS
// or HTTP are refused with a line, not relayed to the origin.
TEST_F(MitmDispatch, JunkInPlaceOfAClientHelloIsRefused) {
  test::TempDir dir;
  mitm::CaLoadResult ca = mitm::generateCa(dir.file("state"));
  ASSERT_NE(ca.ca, nullptr) << ca.error;
  ASSERT_TRUE(engine.installCa(ca.ca));
  install([](mitm::Rules&) {});
  test::LogCapture log;
  int fd = -1;
  ASSERT_EQ(connect(Endpoint::fromHost("secure.test", 443), fd), 0);
  testing::sendAll(fd, std::string("\x00\x01junk junk", 11));
  EXPECT_TRUE(runUntil(*loop, [&] { return log.has("[mitm] socks-in secure.test:443: the client sent 11 bytes that "
                                                    "are no TLS ClientHello, closed"); },
                       3000));
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed
  EXPECT_TRUE(direct.dialed.empty());
  EXPECT_EQ(engine.sessionCount(), 0u);
}

// A ClientHello whose rest would come only after the wait is still TLS: it
// is closed with a line, not routed on to the origin past the host's rules.
TEST_F(MitmDispatch, AClientHelloCutShortAtTheWaitIsClosedNotRoutedOn) {
  test::TempDir dir;
  mitm::CaLoadResult ca = mitm::generateCa(dir.file("state"));
  ASSERT_NE(ca.ca, nullptr) << ca.error;
  ASSERT_TRUE(engine.installCa(ca.ca));
  install([](mitm::Rules&) {});
  d.mitmHelloWaitMs = 200;
  test::LogCapture log;
  int fd = -1;
  ASSERT_EQ(connect(Endpoint::fromHost("secure.test", 443), fd), 0);
  std::vector<uint8_t> hello = testing::clientHello("secure.test");
  const size_t part = hello.size() / 2;
  testing::sendAll(fd, std::string(hello.begin(), hello.begin() + static_cast<ptrdiff_t>(part)));
  const std::string line = "[mitm] socks-in secure.test:443: the TLS ClientHello was not complete within 200 ms of "
                           "the proxy request (" + std::to_string(part) + " bytes came), closed";
  EXPECT_TRUE(runUntil(*loop, [&] { return log.has(line); }, 3000)) << line;
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed
  EXPECT_TRUE(direct.dialed.empty());
  EXPECT_EQ(engine.sessionCount(), 0u);
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

TEST_F(MitmDispatch, RequestScriptsRewriteAnswerOrAbortBeforeRouting) {
  auto scripts = std::make_shared<FakeScripts>();
  d.setScripts(scripts);
  install([](mitm::Rules& r) { r.plainHttp = true; });
  int fd = -1;
  ASSERT_EQ(connect(Endpoint::fromHost("a.test", 80), fd), 0);
  testing::sendAll(fd, "GET /req HTTP/1.1\r\nHost: a.test\r\nUser-Agent: curl\r\n\r\n");
  ASSERT_TRUE(runUntil(*loop, [&] { return !direct.fds.empty(); }, 3000));
  std::string got = readUntil(direct.fds[0], "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("GET /moved HTTP/1.1\r\n")) << got;
  EXPECT_NE(got.find("User-Agent: js\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("curl"), std::string::npos) << got;
  ASSERT_FALSE(router.urls.empty());
  EXPECT_EQ(router.urls.back(), "http://a.test/moved");  // routed by the URL after the script
  testing::sendAll(direct.fds[0], "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  exchange(fd, "", "ok");
  ASSERT_TRUE(runUntil(*loop, [&] { return engine.history().size() == 1; }, 3000));
  EXPECT_EQ(engine.history().since(0, 1)[0].log.note, "FINAL, Script s (0 ms)");

  std::string r = exchange(fd, "GET /reply HTTP/1.1\r\nHost: a.test\r\n\r\n", "tea");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 418 ")) << r;
  EXPECT_EQ(direct.dialed.size(), 1u);  // answered without a dial

  testing::sendAll(fd, "GET /abort HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_TRUE(runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 3000));
  EXPECT_EQ(scripts->seenUserAgents, (std::vector<std::string>{"curl", "", ""}));
}

TEST_F(MitmDispatch, BodyScriptsWinOverBodyRewritesAndResponseScriptsEditHeaders) {
  auto scripts = std::make_shared<FakeScripts>();
  d.setScripts(scripts);
  install([](mitm::Rules& r) {
    std::string e;
    ASSERT_TRUE(r.bodyRewriter.add("http-request /body abc xyz", e)) << e;
  });
  int fd = -1;
  ASSERT_EQ(connect(Endpoint::fromHost("a.test", 80), fd), 0);
  testing::sendAll(fd, "POST /body HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(runUntil(*loop, [&] { return !direct.fds.empty(); }, 3000));
  std::string got = readUntil(direct.fds[0], "NEW!");
  EXPECT_NE(got.find("\r\n\r\nNEW!"), std::string::npos) << got;
  EXPECT_EQ(scripts->bodies, std::vector<std::string>{"abc"});
  testing::sendAll(direct.fds[0], "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  exchange(fd, "", "ok");
  ASSERT_TRUE(runUntil(*loop, [&] { return engine.history().size() == 1; }, 3000));
  EXPECT_NE(engine.history().since(0, 1)[0].log.note.find("Body Rewrite skipped: script body"), std::string::npos)
      << engine.history().since(0, 1)[0].log.note;

  // A response script that needs the body narrows what the origin may send.
  testing::sendAll(fd, "GET /whole HTTP/1.1\r\nHost: a.test\r\nAccept-Encoding: gzip, zz\r\n\r\n");
  got = readUntil(direct.fds[0], "\r\n\r\n");
  EXPECT_NE(got.find("Accept-Encoding: gzip\r\n"), std::string::npos) << got;
  testing::sendAll(direct.fds[0], "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nw1");
  exchange(fd, "", "w1");

  testing::sendAll(fd, "GET /resp HTTP/1.1\r\nHost: a.test\r\nAccept-Encoding: gzip, zz\r\n\r\n");
  got = readUntil(direct.fds[0], "\r\n\r\n");
  EXPECT_NE(got.find("Accept-Encoding: gzip, zz\r\n"), std::string::npos) << got;
  testing::sendAll(direct.fds[0], "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  std::string r = exchange(fd, "", "ok");
  EXPECT_NE(r.find("X-S: yes\r\n"), std::string::npos) << r;
}

}  // namespace
}  // namespace quor
