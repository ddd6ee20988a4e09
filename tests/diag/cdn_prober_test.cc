// The CDN address prober against nginx on several loopback addresses: an
// origin page, an edge rejection page, a refused port, a TLS server that
// closes without answering, and a port that never finishes the handshake.
#include "diag/cdn_prober.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/event_loop.h"
#include "core/monotonic_clock.h"
#include "core/tcp_dialer.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/peer_process.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_test_util.h"

namespace quor::diag {
namespace {

using testing::runUntil;

class NoResolver final : public Resolver {
 public:
  void resolve(std::string_view, uint16_t, Completion done) override { done(std::vector<Endpoint>{}); }
};

TEST(CdnEdgeErrorCode, SignsOfAnEdgeRejection) {
  struct Case {
    std::string body, server, want;
  } cases[] = {
      {"error code: 1020", "cloudflare", "1020"},
      {"Error: error code:   1015 more", "CloudFlare-nginx", "1015"},
      {"{\"errorCode\":1}errorCode: 522", "cloudflare", "522"},
      {"error code: x errorCode:7", "cloudflare", "7"},
      {"<div class=\"cf-error-details\"><title>Attention | Cloudflare</title>", "cloudflare", "?"},
      {"error code: 1020", "nginx", ""},
      {"error code: 1020", "", ""},
      {"Error Code: 1020", "cloudflare", ""},
      {"welcome", "cloudflare", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cdnEdgeErrorCode(c.body, c.server), c.want) << c.body << " / " << c.server;
}

// Accepts TCP and holds every connection without a byte; notes when each
// one arrived.
class SilentListener {
 public:
  SilentListener(const char* ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }
  // The most connections that arrived within any windowMs.
  int maxArrivals(int64_t windowMs) const {
    std::lock_guard<std::mutex> g(mu_);
    int best = 0;
    for (size_t i = 0; i < arrivals_.size(); ++i) {
      int n = 0;
      for (size_t j = i; j < arrivals_.size() && arrivals_[j] - arrivals_[i] < windowMs; ++j) ++n;
      best = std::max(best, n);
    }
    return best;
  }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char b[4096];
        if (::read(fds[i].fd, b, sizeof b) <= 0) {
          ::close(fds[i].fd);
          conns_.erase(conns_.begin() + long(i - 1));
        }
      }
      if (fds[0].revents & POLLIN) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          conns_.push_back(c);
          ++accepted_;
          std::lock_guard<std::mutex> g(mu_);
          arrivals_.push_back(int64_t(monotonicMs()));
        }
      }
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<int64_t> arrivals_;
  std::thread thread_;
};

class CdnProberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    pki = new tlstest::Pki(*dir);
    if (!pki->ca("cdnca") || !pki->leaf("edge", "cdnca", "DNS:cdn-node.com")) return;
    int32_t counts[2] = {0, 0};
    qutls_load_trust_file(pki->pem("cdnca").c_str(), counts);
    if (counts[1] != 1) return;
    port = test::freeLoopbackPort();
    plain = test::freeLoopbackPort();
    std::string p = std::to_string(port);
    auto tls = [&](const char* ip) {
      return std::string("    listen ") + ip + ":" + p + " ssl;\n    ssl_certificate " + pki->pem("edge") +
             ";\n    ssl_certificate_key " + pki->key("edge") + ";\n";
    };
    std::string conf = "  server {\n" + tls("127.0.0.1") +
                       "    location = /ws { return 200 'origin'; }\n    location / { return 404; } }\n"
                       "  server {\n" + tls("127.0.0.2") +
                       "    location / { add_header Server cloudflare always; return 403 'error code: 1020'; } }\n"
                       "  server {\n" + tls("127.0.0.5") + "    location / { return 444; } }\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(plain) +
                       ";\n    location = /p { return 200 'plain'; }\n    location / { return 404; } }\n";
    nginx = new test::NginxPeer(dir->path(), conf);
    started = nginx->start({port, plain});
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete pki;
    delete dir;
  }
  void SetUp() override { ASSERT_TRUE(started) << (nginx ? nginx->errorLog() : "no test certificates"); }

  OutboundCfg entry(uint16_t p, std::unordered_map<std::string, std::string> params, std::string server = "cdn-node.com") {
    OutboundCfg e;
    e.name = "node";
    e.type = "trojan";
    e.server = std::move(server);
    e.port = p;
    e.params = std::move(params);
    return e;
  }
  // Runs one probe to its end; the texts of a refusal come back in `refused`.
  std::vector<CdnProbeResult> run(const OutboundCfg& e, const std::vector<std::string>& ips, uint32_t timeoutMs,
                                  std::string* refused = nullptr, int waitMs = 20000) {
    std::optional<std::vector<CdnProbeResult>> out;
    std::string why = prober.probe(e, ips, timeoutMs, [&](std::vector<CdnProbeResult> r) { out = std::move(r); });
    if (refused) *refused = why;
    if (!why.empty()) return {};
    EXPECT_TRUE(runUntil(*loop, [&] { return out.has_value(); }, waitMs));
    return out.value_or(std::vector<CdnProbeResult>{});
  }

  static inline test::TempDir* dir = nullptr;
  static inline tlstest::Pki* pki = nullptr;
  static inline test::NginxPeer* nginx = nullptr;
  static inline bool started = false;
  static inline uint16_t port = 0, plain = 0;

  std::unique_ptr<EventLoop> loop = createEventLoop();
  NoResolver resolver;
  TcpDialer tcp{*loop, resolver};
  CdnProber prober{*loop, tcp};
};

TEST_F(CdnProberTest, TellsOriginFromEdgeRejectionAndFailures) {
  SilentListener silent("127.0.0.4", port);
  ASSERT_TRUE(silent.ok());
  auto results = run(entry(port, {{"ws-path", "ws"}}), {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.4"},
                     100);
  ASSERT_EQ(results.size(), 5u);
  const auto& origin = results[0];
  EXPECT_EQ(origin.ip, "127.0.0.1");
  EXPECT_TRUE(origin.ok);
  EXPECT_EQ(origin.reason, "ok");
  EXPECT_EQ(origin.status, 200);  // the path got its leading "/"
  EXPECT_GE(origin.dialMs, 1u);
  EXPECT_GE(origin.totalMs, origin.dialMs);
  EXPECT_EQ(origin.rttMs, origin.dialMs < origin.totalMs ? origin.totalMs - origin.dialMs : 0);
  const auto& edge = results[1];
  EXPECT_FALSE(edge.ok);
  EXPECT_EQ(edge.reason, "cdn-1020");
  EXPECT_EQ(edge.status, 403);
  EXPECT_EQ(results[2].reason, "dial");  // refused
  EXPECT_EQ(results[2].dialMs, 0u);
  EXPECT_EQ(results[3].reason, "http");  // handshake done, closed without an answer
  EXPECT_GE(results[3].dialMs, 1u);
  EXPECT_EQ(results[3].status, 0);
  EXPECT_EQ(results[4].reason, "timeout");  // 100 ms is raised to 500
  EXPECT_GE(results[4].totalMs, 450u);
  EXPECT_EQ(results[4].dialMs, 0u);
}

TEST_F(CdnProberTest, AtMostTenAtOnceAndResultsInInputOrder) {
  SilentListener silent("127.0.0.4", port);
  ASSERT_TRUE(silent.ok());
  std::vector<std::string> ips(24, "127.0.0.4");
  ips.insert(ips.begin() + 7, "127.0.0.1");
  auto results = run(entry(port, {{"ws-path", "/ws"}}), ips, 500);
  ASSERT_EQ(results.size(), 25u);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(results[i].reason, i == 7 ? "ok" : "timeout") << i;
  EXPECT_EQ(silent.accepted(), 24);
  // Waves of ten, one time-out (500 ms) apart.
  EXPECT_EQ(silent.maxArrivals(300), 10);
}

TEST_F(CdnProberTest, PlainHttpAndRefusals) {
  // "tls" = "false" on another port: http:// with the port, the given host.
  auto results = run(entry(plain, {{"tls", "false"}, {"xhttp-path", "p"}, {"ws-host", "front.example.com"}}),
                     {"127.0.0.1"}, 0);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, 200);
  EXPECT_TRUE(results[0].ok);

  std::string why;
  std::vector<std::string> many(257, "127.0.0.1");
  struct Case {
    OutboundCfg e;
    std::vector<std::string> ips;
    std::string want;
  } cases[] = {
      {entry(port, {}), {}, "ips 为空"},
      {entry(port, {}), many, "一次最多 256 个 IP，请分批"},
      {entry(port, {}), {"127.0.0.1", "cdn.example.com", "x"}, "不是 IP 字面量：cdn.example.com"},
      {entry(port, {}, "203.0.113.9"), {"127.0.0.1"}, "节点没有可用的域名（sni / host 都没写，server 也是 IP），无从优选"},
  };
  for (auto& c : cases) {
    bool called = false;
    EXPECT_EQ(prober.probe(c.e, c.ips, 0, [&](std::vector<CdnProbeResult>) { called = true; }), c.want);
    EXPECT_FALSE(called);
  }
  many.pop_back();
  // 256 addresses are accepted (here all refused at once on a closed port).
  auto all = run(entry(test::freeLoopbackPort(), {{"tls", "false"}}), many, 500, &why, 30000);
  EXPECT_EQ(why, "");
  EXPECT_EQ(all.size(), 256u);
}

}  // namespace
}  // namespace quor::diag
