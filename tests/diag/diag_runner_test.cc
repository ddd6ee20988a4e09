// Diagnostics runs against real loopback peers: the TCP test through a
// traced direct outbound against nginx, the UDP test against a small
// resolver that also sends stray datagrams, and the run's own rules.
#include "diag/diag_runner.h"

#include <gtest/gtest.h>

#include <map>

#include "core/event_loop.h"
#include "core/tcp_dialer.h"
#include "core/udp_socket.h"
#include "diag/trace_dialer.h"
#include "outbound/udp_dialer.h"
#include "outbound/direct_outbound.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/peer_process.h"

namespace quor::diag {
namespace {

using testing::runUntil;

// Answers from a fixed table on the loop; an unknown name gives an empty list.
class TableResolver final : public Resolver {
 public:
  TableResolver(EventLoop& loop) : loop_(loop) {}
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    std::vector<Endpoint> out;
    if (host == "localhost" || host == "127.0.0.1") out.push_back(Endpoint{std::string(host), "127.0.0.1", port, false});
    loop_.post([done = std::move(done), out] { done(out); });
  }

 private:
  EventLoop& loop_;
};

struct Seen {
  std::vector<Line> lines;
  std::optional<Done> done;
  int doneCalls = 0;

  std::string text() const {
    std::string all;
    for (const auto& l : lines) all += l.level + " " + l.text + "\n";
    return all;
  }
  bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }
  int64_t number(const std::string& k) const {
    for (const auto& [n, v] : done->numbers)
      if (n == k) return v;
    return -1;
  }
  std::string textOf(const std::string& k) const {
    for (const auto& [n, v] : done->texts)
      if (n == k) return v;
    return "";
  }
};

class DiagRunnerTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> loop = createEventLoop();
  TableResolver resolver{*loop};
  TcpDialer tcp{*loop, resolver};
  UdpDialer udp;

  // A run of `test` through an outbound over `dialer`; the context feeds `out`.
  std::shared_ptr<Runner> makeRun(Seen& out, Request q, Outbound& outbound, PacketDialer* pd,
                                  std::shared_ptr<Context> ctx = nullptr, Runner::Options o = {}) {
    if (!ctx) ctx = context(out);
    o.loop = loop.get();
    o.resolver = &resolver;
    return Runner::create(o, ctx, &outbound, pd, std::move(q), "probe-node", [&out](Done d) {
      out.done = std::move(d);
      ++out.doneCalls;
    });
  }
  std::shared_ptr<Context> context(Seen& out) {
    return std::make_shared<Context>("diag-7", [&out](const Line& l) { out.lines.push_back(l); });
  }
  static Request request(std::string test, std::string url = "", uint32_t timeoutMs = 0) {
    Request q;
    q.name = "probe-node";
    q.test = std::move(test);
    q.url = std::move(url);
    q.timeoutMs = timeoutMs;
    return q;
  }
};

TEST_F(DiagRunnerTest, TcpTestThroughTracedDirectAgainstNginx) {
  test::TempDir dir;
  uint16_t port = test::freeLoopbackPort();
  std::string p = std::to_string(port);
  test::NginxPeer nginx(dir.path(), "  server { listen 127.0.0.1:" + p +
                                        ";\n    location = /generate_204 { return 204; }\n"
                                        "    location = /r399 { return 399; }\n"
                                        "    location = /r400 { return 400; } }");
  ASSERT_TRUE(nginx.start({port})) << nginx.errorLog();

  struct Case {
    std::string host, path;
    bool ok;
    std::string error;
  } cases[] = {
      {"localhost", "/generate_204", true, ""},
      {"127.0.0.1", "/r399", true, ""},
      {"127.0.0.1", "/r400", false, "HTTP 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Seen out;
    auto ctx = context(out);
    TraceDialer traced(tcp, ctx, TraceDialer::kSocket, "", &resolver);
    DirectOutbound direct(traced, "probe-node");
    std::string url = "http://" + c.host + ":" + p + c.path;
    auto run = makeRun(out, request("tcp", url), direct, nullptr, ctx);
    run->start();
    ASSERT_TRUE(runUntil(*loop, [&] { return out.done.has_value(); }));
    EXPECT_EQ(out.done->ok, c.ok) << out.text();
    EXPECT_EQ(out.done->error, c.error);
    EXPECT_EQ(out.done->runId, "diag-7");
    EXPECT_TRUE(out.has("info Requesting " + url + " through probe-node")) << out.text();
    // An address target skips the DNS step; a name is resolved once for the record.
    EXPECT_EQ(out.has("[DNS] localhost resolved to 127.0.0.1 in "), c.host == "localhost") << out.text();
    EXPECT_TRUE(out.has("info [Socket] Connecting to " + c.host + ":" + p)) << out.text();
    EXPECT_TRUE(out.has("info [Socket] Connected to address 127.0.0.1:" + p + " in ")) << out.text();
    EXPECT_TRUE(out.has(", bound to lo (127.0.0.1)")) << out.text();
    std::string status = c.path == "/generate_204" ? "204" : c.path.substr(2);
    EXPECT_TRUE(out.has(std::string(c.ok ? "ok " : "warn ") + "Connect through probe-node to " + url +
                        (c.ok ? " successfully" : " but got an error status") + ". HTTP " + status + ". RTT: "))
        << out.text();
    EXPECT_TRUE(out.has("info Total time cost for a single HTTP request: ")) << out.text();
    EXPECT_EQ(out.lines.back().text, c.ok ? "[Test Completed]" : "[Test Failed] HTTP 400");
    EXPECT_EQ(out.number("status"), std::stoi(status));
    EXPECT_GE(out.number("connectMs"), 0);
    EXPECT_GE(out.number("rttMs"), 0);
    EXPECT_GE(out.number("totalMs"), out.number("rttMs"));
    EXPECT_EQ(out.number("resolveMs") >= 0, c.host == "localhost");
    EXPECT_EQ(out.textOf("address"), "127.0.0.1:" + p);
    EXPECT_EQ(out.textOf("iface"), "lo");
    for (const auto& l : out.lines) {
      EXPECT_EQ(l.runId, "diag-7");
      EXPECT_GT(l.tsUs, 1600000000000000u);
    }
  }
}

TEST_F(DiagRunnerTest, TcpFailuresNameTheFirstFailedStep) {
  uint16_t closed = test::freeLoopbackPort();
  std::string p = std::to_string(closed);
  struct Case {
    std::string test, url, error;
  } cases[] = {
      {"tcp", "http://127.0.0.1:" + p + "/", "TCP connection to 127.0.0.1:" + p + " failed: "},
      {"tcp", "HTTPS://127.0.0.1/", "url must be http:// or https://"},
      {"tcp", "ftp://127.0.0.1/", "url must be http:// or https://"},
      {"tcp", "https://127.0.0.1/", "https is not supported"},
      {"TCP", "", "unknown test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Seen out;
    auto ctx = context(out);
    TraceDialer traced(tcp, ctx, TraceDialer::kSocket, "", &resolver);
    DirectOutbound direct(traced, "probe-node");
    auto run = makeRun(out, request(c.test, c.url), direct, nullptr, ctx);
    run->start();
    ASSERT_TRUE(runUntil(*loop, [&] { return out.done.has_value(); }));
    EXPECT_FALSE(out.done->ok);
    EXPECT_EQ(out.done->error.substr(0, c.error.size()), c.error) << out.done->error;
    EXPECT_EQ(out.lines.back().text, "[Test Failed] " + out.done->error);
    EXPECT_EQ(out.lines.back().level, "error");
    if (c.error.rfind("TCP connection", 0) == 0) {
      EXPECT_TRUE(out.has("error [Socket] Failed to connect 127.0.0.1:" + p + ": ")) << out.text();
      EXPECT_TRUE(out.has("error Connect through probe-node to " + c.url + " failed: ")) << out.text();
      EXPECT_NE(out.done->error.find(" s)"), std::string::npos);
    }
  }
}

TEST_F(DiagRunnerTest, TraceStepsReportTimeoutsResolveMissesAndTlsFromConnect) {
  // A dialer that answers after 30 ms with a chosen result.
  class Scripted final : public Dialer {
   public:
    Scripted(EventLoop& loop, Error e) : loop_(loop), e_(e) {}
    void dial(const Endpoint&, Completion done) override {
      loop_.addTimer(30, [this, done = std::move(done)] {
        if (e_ != Error::Ok) return done(e_);
        auto [fd, stream] = testing::tcpPair();
        ::close(fd);
        done(std::move(stream));
      });
    }

   private:
    EventLoop& loop_;
    Error e_;
  };
  Seen out;
  auto ctx = context(out);
  Scripted slowFail(*loop, Error::Timeout), slowOk(*loop, Error::Ok);
  TraceDialer chain(slowFail, ctx, TraceDialer::kChain, "hop", nullptr);
  TraceDialer reality(slowFail, ctx, TraceDialer::kTls, "REALITY, sni=a.test, fingerprint=default", nullptr);
  TraceDialer socket(slowOk, ctx, TraceDialer::kSocket, "", &resolver);
  TraceDialer tls(slowOk, ctx, TraceDialer::kTls, "TLS, fingerprint=default", nullptr);
  int completions = 0;
  auto count = [&](Result<StreamPtr>) { ++completions; };
  chain.dial(Endpoint::fromHost("a.test", 443), count);
  ASSERT_TRUE(runUntil(*loop, [&] { return completions == 1; }));
  reality.dial(Endpoint::fromHost("a.test", 443), count);
  ASSERT_TRUE(runUntil(*loop, [&] { return completions == 2; }));
  // Only the first failure is the run's sentence.
  EXPECT_EQ(ctx->failure.rfind("connection to a.test:443 through 'hop' timed out (0.", 0), 0u) << ctx->failure;
  EXPECT_EQ(ctx->failure.substr(ctx->failure.size() - 3), " s)");
  EXPECT_TRUE(out.has("error [Chain] Failed to connect a.test:443: Timeout (")) << out.text();
  EXPECT_TRUE(out.has("error [TLS] Failed to connect a.test:443: Timeout (")) << out.text();
  {
    auto other = std::make_shared<Context>("x", nullptr);
    TraceDialer r2(slowFail, other, TraceDialer::kTls, "REALITY", nullptr);
    r2.dial(Endpoint::fromHost("b.test", 443), count);
    ASSERT_TRUE(runUntil(*loop, [&] { return completions == 3; }));
    EXPECT_EQ(other->failure.rfind("REALITY handshake with b.test:443 timed out (", 0), 0u) << other->failure;
  }
  // A name with no address still dials; the TLS step counts from the TCP connect.
  socket.dial(Endpoint::fromHost("nowhere.test", 80), count);
  ASSERT_TRUE(runUntil(*loop, [&] { return completions == 4; }));
  EXPECT_TRUE(out.has("warn [DNS] Failed to resolve nowhere.test: no address")) << out.text();
  EXPECT_TRUE(out.has("info [Socket] Connected to address ")) << out.text();
  ASSERT_TRUE(ctx->connectMs.has_value());
  EXPECT_GE(*ctx->connectMs, 29u);
  tls.dial(Endpoint::fromHost("nowhere.test", 443), count);
  ASSERT_TRUE(runUntil(*loop, [&] { return completions == 5; }));
  ASSERT_TRUE(ctx->handshakeMs.has_value());
  EXPECT_GE(*ctx->handshakeMs, 29u);  // 30 ms of its own plus the time since the connect
  EXPECT_TRUE(out.has("info [TLS] Handshake completed in ")) << out.text();
  EXPECT_TRUE(out.has(" ms (TLS, fingerprint=default)")) << out.text();
}

// A resolver on loopback that lets the first query go unanswered, then
// sends a stray answer from another port and a wrong id before the real one.
class StrayDnsServer {
 public:
  explicit StrayDnsServer(EventLoop& loop, bool ipv6 = false) : loop_(loop), ipv6_(ipv6) {
    main_ = bound(port_);
    uint16_t unused = 0;
    other_ = bound(unused);
    loop_.watch(main_, Event::Readable, [this](Socket, uint32_t) { onQuery(); });
  }
  ~StrayDnsServer() {
    loop_.unwatch(main_);
    ::close(main_);
    ::close(other_);
  }
  uint16_t port() const { return port_; }
  int queries = 0;

 private:
  int bound(uint16_t& port) const {
    Endpoint loopback = Endpoint::fromIp(ipv6_ ? "::1" : "127.0.0.1", 0, ipv6_);
    sockaddr_storage a{};
    socklen_t len = socklen_t(loopback.toSockaddr(reinterpret_cast<sockaddr*>(&a)));
    int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&a)).port;
    return fd;
  }
  void onQuery() {
    uint8_t buf[512];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(main_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return;
    if (++queries == 1) return;
    std::vector<uint8_t> answer(buf, buf + n);
    answer[2] |= 0x80;
    auto send = [&](int fd, std::vector<uint8_t> a) {
      ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    };
    send(other_, answer);  // right id, wrong sender
    auto wrongId = answer;
    wrongId[1] ^= 0x40;
    send(main_, wrongId);
    auto query = answer;
    query[2] &= 0x7f;
    send(main_, query);  // not an answer
    send(main_, answer);
  }

  EventLoop& loop_;
  bool ipv6_ = false;
  uint16_t port_ = 0;
  int main_ = -1, other_ = -1;
};

TEST_F(DiagRunnerTest, UdpTestIgnoresStrayDatagramsAndTimesTheRetry) {
  StrayDnsServer dns(*loop);
  Seen out;
  DirectOutbound direct(tcp, "probe-node", &udp);
  Runner::Options o;
  o.dnsServer = Endpoint::fromIp("127.0.0.1", dns.port(), false);
  auto run = makeRun(out, request("udp"), direct, &udp, nullptr, o);
  run->start();
  ASSERT_TRUE(runUntil(*loop, [&] { return out.done.has_value(); }, 8000));
  std::string at = "127.0.0.1:" + std::to_string(dns.port());
  EXPECT_TRUE(out.done->ok) << out.text();
  EXPECT_EQ(dns.queries, 2);
  EXPECT_TRUE(out.has("info [UDP] Opening UDP session through probe-node")) << out.text();
  EXPECT_TRUE(out.has("info [UDP] Sent DNS query to " + at + " (attempt 1)")) << out.text();
  EXPECT_TRUE(out.has("info [UDP] Sent DNS query to " + at + " (attempt 2)")) << out.text();
  EXPECT_TRUE(out.has("ok [UDP] Received 29 bytes from " + at + " in ")) << out.text();
  // Measured from the second send, not the first (1000 ms earlier).
  EXPECT_LT(out.number("rttMs"), 500);
  EXPECT_EQ(out.textOf("address"), at);
}

// A configured server may be a name, resolved before the session opens, or
// an address however it is written.
TEST_F(DiagRunnerTest, ConfiguredServersByNameOrAnySpelling) {
  StrayDnsServer v4(*loop), v6(*loop, true);
  struct Case {
    Endpoint server;
    std::string address;  // where the answer came from
    std::string resolvedLine;
  } cases[] = {
      {Endpoint::fromHost("localhost", v4.port()), "127.0.0.1:" + std::to_string(v4.port()),
       "info [UDP] DNS server localhost is 127.0.0.1:" + std::to_string(v4.port())},
      {Endpoint::fromIp("0:0:0:0:0:0:0:1", v6.port(), true), "[0:0:0:0:0:0:0:1]:" + std::to_string(v6.port()), ""},
  };
  for (const auto& c : cases) {
    Seen out;
    DirectOutbound direct(tcp, "probe-node", &udp);
    Runner::Options o;
    o.dnsServer = c.server;
    auto run = makeRun(out, request("udp"), direct, &udp, nullptr, o);
    run->start();
    ASSERT_TRUE(runUntil(*loop, [&] { return out.done.has_value(); }, 8000));
    EXPECT_TRUE(out.done->ok) << out.text();
    EXPECT_EQ(out.textOf("address"), c.address) << out.text();
    if (!c.resolvedLine.empty()) {
      EXPECT_TRUE(out.has(c.resolvedLine)) << out.text();
    }
  }
  // A name that does not resolve ends the run saying so, for either test.
  for (const char* test : {"udp", "nat"}) {
    Seen out;
    DirectOutbound direct(tcp, "probe-node", &udp);
    Runner::Options o;
    o.dnsServer = Endpoint::fromHost("nowhere.test", 53);
    o.stunServer = Endpoint::fromHost("nowhere.test", 3478);
    auto run = makeRun(out, request(test), direct, &udp, nullptr, o);
    run->start();
    ASSERT_TRUE(runUntil(*loop, [&] { return out.done.has_value(); }, 8000));
    std::string what = std::string(test) == "udp" ? "DNS" : "STUN";
    EXPECT_EQ(out.done->error, what + " server nowhere.test not resolved") << out.text();
    EXPECT_TRUE(out.has("error [" + std::string(test == std::string("udp") ? "UDP" : "NAT") + "] Failed to resolve " +
                        what + " server nowhere.test"))
        << out.text();
  }
}

TEST_F(DiagRunnerTest, UdpTestWithoutRelayOrAnswer) {
  {
    Seen out;
    DirectOutbound reject(tcp, "probe-node");
    auto run = makeRun(out, request("udp"), reject, nullptr);
    run->start();
    ASSERT_TRUE(runUntil(*loop, [&] { return out.done.has_value(); }));
    EXPECT_EQ(out.done->error, "UDP is not supported by this proxy");
    EXPECT_TRUE(out.has("error probe-node does not relay UDP"));
  }
  {
    // A silent resolver: three sends a second apart, then the deadline.
    int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    Seen out;
    DirectOutbound direct(tcp, "probe-node", &udp);
    Runner::Options o;
    o.dnsServer = Endpoint::fromIp("127.0.0.1", ntohs(a.sin_port), false);
    auto run = makeRun(out, request("udp", "", 3500), direct, &udp, nullptr, o);
    run->start();
    ASSERT_TRUE(runUntil(*loop, [&] { return out.done.has_value(); }, 6000));
    ::close(silent);
    int sends = 0;
    for (const auto& l : out.lines) sends += l.text.find("Sent DNS query") != std::string::npos;
    EXPECT_EQ(sends, 3) << out.text();
    EXPECT_TRUE(out.has("(attempt 3)"));
    EXPECT_EQ(out.done->error, "timeout");
    EXPECT_EQ(out.lines.back().text, "[Test Failed] timeout");
  }
}

TEST_F(DiagRunnerTest, DeadlinesAndASingleEnd) {
  struct Case {
    std::string test;
    uint32_t timeoutMs, durationMs, want;
  } cases[] = {
      {"tcp", 200000, 0, 180000}, {"udp", 0, 0, 15000},         {"nat", 0, 0, 15000},
      {"download", 0, 0, 60000},  {"download", 0, 50000, 65000}, {"download", 0, 170000, 180000},
      {"upload", 5000, 0, 5000},
  };
  DirectOutbound direct(tcp, "probe-node");
  for (const auto& c : cases) {
    Seen out;
    Request q = request(c.test, "", c.timeoutMs);
    q.durationMs = c.durationMs;
    EXPECT_EQ(makeRun(out, q, direct, nullptr)->deadlineMs(), c.want) << c.test << " " << c.durationMs;
  }
  // Cancelling twice, or after the end, delivers one record and no more lines.
  Seen out;
  auto run = makeRun(out, request("udp"), direct, nullptr);
  run->cancel();
  run->cancel();
  run->finish(true, "");
  run->context().log("info", "late");
  EXPECT_EQ(out.doneCalls, 1);
  EXPECT_EQ(out.done->error, "cancelled");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].level, "warn");
  EXPECT_EQ(out.lines[0].text, "[Test Cancelled]");
}

TEST(DiagContextTest, IntervalLinesAndHostPortTexts) {
  std::vector<Line> lines;
  Context ctx("diag-1", [&](const Line& l) { lines.push_back(l); });
  ctx.logInterval("same second", 100, 50, 3, 3, 40);
  ctx.logInterval("two seconds", 100, 50, 1, 3, 40);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].interval->bps, 40u);
  EXPECT_EQ(lines[1].interval->bps, 20u);
  EXPECT_EQ(lines[1].progress->bytes, 100u);
  struct Case {
    std::string text;
    std::string want;  // toString, or "" for none
  } cases[] = {
      {"127.0.0.1:5353", "127.0.0.1:5353"}, {"[::1]:3478", "[::1]:3478"}, {"stun.test", "stun.test:3478"},
      {"::1", "[::1]:3478"},                {"a:0", ""},                  {"a:x1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto e = parseHostPort(c.text, 3478);
    EXPECT_EQ(e ? e->toString() : "", c.want) << c.text;
  }
}

}  // namespace
}  // namespace quor::diag
