// The download and upload tests through a direct outbound: the default
// speed endpoint (nginx over TLS, one file per size), user URLs, split
// quotas, duration runs, and the failures of a scripted HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "core/event_loop.h"
#include "core/tcp_dialer.h"
#include "diag/diag_runner.h"
#include "outbound/direct_outbound.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/peer_process.h"
#include "transport/tls/tls_dialer.h"
#include "transport/tls/tls_test_util.h"

namespace quor::diag {
namespace {

namespace fs = std::filesystem;
using testing::runUntil;

class LoopbackResolver final : public Resolver {
 public:
  explicit LoopbackResolver(EventLoop& loop) : loop_(loop) {}
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    std::vector<Endpoint> out{Endpoint{std::string(host), "127.0.0.1", port, false}};
    loop_.post([done = std::move(done), out] { done(out); });
  }

 private:
  EventLoop& loop_;
};

// Answers every connection with fixed bytes after reading the request (and
// an upload's body), then closes it or, with hold, keeps it open silently.
class ScriptedHttp {
 public:
  ScriptedHttp(std::string response, bool hold) : response_(std::move(response)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t bodyBytes() const { return body_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char b[16384];
      uint64_t want = 0, got = 0;
      bool headDone = false;
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        ssize_t n = ::read(c, b, sizeof b);
        if (n <= 0) break;
        if (!headDone) {
          head.append(b, size_t(n));
          size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          headDone = true;
          size_t cl = head.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) want = std::stoull(head.substr(cl + 16));
          got = head.size() - end - 4;
        } else {
          got += uint64_t(n);
        }
        if (got >= want) break;
      }
      body_ += got;
      size_t off = 0;
      while (off < response_.size()) {
        ssize_t n = ::write(c, response_.data() + off, response_.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
      while (hold_ && !stop_) ::usleep(10000);
      ::close(c);
    }
  }
  std::string response_;
  bool hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> body_{0};
  std::thread thread_;
};

struct XferSeen {
  std::vector<Line> lines;
  std::optional<Done> done;
  std::string text() const {
    std::string all;
    for (const auto& l : lines) all += l.level + " " + l.text + "\n";
    return all;
  }
  bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }
  int count(const std::string& piece) const {
    int n = 0;
    for (const auto& l : lines) n += l.text.find(piece) != std::string::npos;
    return n;
  }
  int64_t number(const std::string& k) const {
    for (const auto& [n, v] : done->numbers)
      if (n == k) return v;
    return -1;
  }
  std::vector<int64_t> perSecond() const {
    for (const auto& [n, v] : done->arrays)
      if (n == "perSecond") return v;
    return {};
  }
};

class XferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    pki = new tlstest::Pki(*dir);
    std::string blob = dir->file("www/blob");
    fs::create_directories(blob);
    for (uint64_t size : {5ull, 1000ull, 13107200ull, 52428800ull}) {
      std::ofstream f(blob + "/" + std::to_string(size), std::ios::binary);
      f.seekp(std::streamoff(size) - 1);
      f.put('z');
    }
    if (!pki->ca("speedca") || !pki->leaf("speed", "speedca", "DNS:localhost")) return;
    tlsPort = test::freeLoopbackPort();
    plainPort = test::freeLoopbackPort();
    std::string locations = "    root " + dir->file("www") + ";\n    access_log " + dir->file("access.log") +
                            " q;\n    location = /__down { rewrite ^ /blob/$arg_bytes last; }\n"
                            "    location = /missing { return 404; }\n";
    std::string conf = "  log_format q '$server_port $request_uri';\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n    ssl_certificate " +
                       pki->pem("speed") + ";\n    ssl_certificate_key " + pki->key("speed") + ";\n" + locations +
                       "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(plainPort) + ";\n" + locations + "  }\n";
    nginx = new test::NginxPeer(dir->path(), conf);
    started = nginx->start({tlsPort, plainPort});
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete pki;
    delete dir;
  }
  void SetUp() override { ASSERT_TRUE(started) << (nginx ? nginx->errorLog() : "no test certificates"); }

  // Runs one transfer test to its end.
  XferSeen run(Request q, Runner::Options o = {}, int waitMs = 60000) {
    XferSeen out;
    auto ctx = std::make_shared<Context>("diag-9", [&out](const Line& l) { out.lines.push_back(l); });
    o.loop = loop.get();
    o.resolver = &resolver;
    if (o.speedHost.empty()) o.speedHost = "localhost:" + std::to_string(tlsPort);
    std::string ca = pki->text("speedca");
    o.wrapTls = [this, ca](Dialer& inner) -> std::unique_ptr<Dialer> {
      TlsDialer::Config c;
      c.alpn = "http/1.1";
      c.ca = ca;
      return std::make_unique<TlsDialer>(*loop, inner, c);
    };
    q.name = "probe-node";
    auto r = Runner::create(o, ctx, &direct, nullptr, std::move(q), "probe-node", [&out](Done d) { out.done = std::move(d); });
    r->start();
    EXPECT_TRUE(runUntil(*loop, [&] { return out.done.has_value(); }, waitMs)) << out.text();
    if (!out.done) out.done = Done{};
    return out;
  }
  static Request request(const std::string& test, uint64_t bytes, uint32_t concurrency, std::string url = "",
                         uint32_t durationMs = 0) {
    Request q;
    q.test = test;
    q.bytes = bytes;
    q.concurrency = concurrency;
    q.url = std::move(url);
    q.durationMs = durationMs;
    return q;
  }
  // Request URIs nginx logged on a port, in order.
  static std::vector<std::string> logged(uint16_t port) {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(dir->file("access.log")));
    std::string p = std::to_string(port) + " ";
    for (std::string line; std::getline(in, line);)
      if (line.rfind(p, 0) == 0) out.push_back(line.substr(p.size()));
    return out;
  }
  // nginx writes its access-log line after the answer has gone out, so a run
  // can end before the line is there.
  static std::vector<std::string> loggedAtLeast(uint16_t port, size_t n) {
    std::vector<std::string> out = logged(port);
    for (int i = 0; i < 100 && out.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = logged(port);
    }
    return out;
  }

  static inline test::TempDir* dir = nullptr;
  static inline tlstest::Pki* pki = nullptr;
  static inline test::NginxPeer* nginx = nullptr;
  static inline bool started = false;
  static inline uint16_t tlsPort = 0, plainPort = 0;

  std::unique_ptr<EventLoop> loop = createEventLoop();
  LoopbackResolver resolver{*loop};
  TcpDialer tcp{*loop, resolver};
  DirectOutbound direct{tcp, "probe-node"};
};

TEST_F(XferTest, FiftyMegabytesOverFourLanesFromTheDefaultEndpoint) {
  size_t before = logged(tlsPort).size();
  XferSeen out = run(request("download", 52428800, 4));
  ASSERT_TRUE(out.done->ok) << out.done->error << "\n" << out.text();
  std::string at = "https://localhost:" + std::to_string(tlsPort);
  EXPECT_EQ(out.lines.front().text, "Downloading 50.0 MB from " + at + "/__down through probe-node with 4 connections");
  EXPECT_TRUE(out.has("info Connected, transferring"));
  EXPECT_EQ(out.count("HTTP 200 received"), 0);  // only a single byte-bounded lane says so
  EXPECT_EQ(out.number("bytes"), 52428800);
  EXPECT_EQ(out.number("concurrency"), 4);
  EXPECT_GT(out.number("bps"), 0);
  EXPECT_GE(out.number("ms"), 0);
  auto per = out.perSecond();
  EXPECT_LE(std::accumulate(per.begin(), per.end(), int64_t(0)), 52428800);
  EXPECT_EQ(per.size(), size_t(out.count(".00 sec: ")));
  EXPECT_TRUE(out.has(" (4 connections)"));
  EXPECT_EQ(out.lines.back().text, "[Test Completed]");
  auto uris = loggedAtLeast(tlsPort, before + 4);
  ASSERT_EQ(uris.size(), before + 4);
  for (size_t i = before; i < uris.size(); ++i) EXPECT_EQ(uris[i], "/__down?bytes=13107200");
  for (const auto& l : out.lines)
    if (l.interval) {
      EXPECT_TRUE(l.progress.has_value());
      EXPECT_EQ(l.interval->to, l.interval->from + 1);
    }
}

TEST_F(XferTest, SplitsQuotasAndUsesUserUrlsUnchanged) {
  // 5 bytes over 8 lanes: lane 0 asks for all of them, the rest are done.
  size_t before = logged(tlsPort).size();
  XferSeen five = run(request("download", 5, 8));
  ASSERT_TRUE(five.done->ok) << five.text();
  EXPECT_EQ(five.number("bytes"), 5);
  EXPECT_EQ(five.number("concurrency"), 8);
  EXPECT_TRUE(five.has(" (8 connections)"));
  auto fiveUris = loggedAtLeast(tlsPort, before + 1);
  ASSERT_EQ(fiveUris.size(), before + 1);
  EXPECT_EQ(fiveUris.back(), "/__down?bytes=5");

  std::string url = "http://127.0.0.1:" + std::to_string(plainPort) + "/blob/1000";
  size_t plainBefore = logged(plainPort).size();
  XferSeen user = run(request("download", 0, 1, url));
  ASSERT_TRUE(user.done->ok) << user.text();
  EXPECT_EQ(user.lines.front().text, "Downloading 25.0 MB from " + url + " through probe-node");
  EXPECT_EQ(user.count("HTTP 200 received"), 1);
  EXPECT_EQ(user.number("bytes"), 1000);
  auto plainUris = loggedAtLeast(plainPort, plainBefore + 1);
  ASSERT_EQ(plainUris.size(), plainBefore + 1);
  EXPECT_EQ(plainUris.back(), "/blob/1000");

  XferSeen missing = run(request("download", 0, 2, "http://127.0.0.1:" + std::to_string(plainPort) + "/missing"));
  EXPECT_FALSE(missing.done->ok);
  EXPECT_EQ(missing.done->error, "HTTP 404");
  EXPECT_EQ(missing.count("HTTP 404 received"), 1);
  EXPECT_EQ(missing.lines.back().text, "[Test Failed] HTTP 404");

  for (const char* bad : {"ftp://x/", "http://:80/", "http://h:0/", "http://[::1/"}) {
    XferSeen b = run(request("download", 0, 1, bad));
    EXPECT_EQ(b.done->error, "bad url") << bad;
  }
  Runner::Options noTls;
  XferSeen none = [&] {
    XferSeen out;
    auto ctx = std::make_shared<Context>("diag-9", [&out](const Line& l) { out.lines.push_back(l); });
    noTls.loop = loop.get();
    auto r = Runner::create(noTls, ctx, &direct, nullptr, request("upload", 0, 1), "probe-node",
                            [&out](Done d) { out.done = std::move(d); });
    r->start();
    return out;
  }();
  EXPECT_EQ(none.done->error, "https is not supported");
}

TEST_F(XferTest, DurationRunsRepeatRequestsUntilTimeOrTotal) {
  std::string url = "http://127.0.0.1:" + std::to_string(plainPort) + "/blob/13107200";
  XferSeen timed = run(request("download", 0, 2, url, 1200));
  ASSERT_TRUE(timed.done->ok) << timed.text();
  EXPECT_TRUE(timed.lines.front().text.rfind("Downloading for 1 s from " + url, 0) == 0) << timed.lines.front().text;
  EXPECT_GE(timed.number("ms"), 1150);
  EXPECT_GE(timed.perSecond().size(), 1u);
  EXPECT_GT(timed.number("bytes"), 13107200);  // more than one request was made

  // A total ends a duration run early.
  XferSeen capped = run(request("download", 26214400, 4, url, 30000));
  ASSERT_TRUE(capped.done->ok) << capped.text();
  EXPECT_GE(capped.number("bytes"), 26214400);
  EXPECT_LT(capped.number("ms"), 30000);
  EXPECT_TRUE(capped.lines.front().text.rfind("Downloading for 30 s (up to 25.0 MB) from", 0) == 0)
      << capped.lines.front().text;
}

TEST_F(XferTest, UploadsAndScriptedServerFailures) {
  {
    ScriptedHttp up("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
    std::string url = "http://127.0.0.1:" + std::to_string(up.port()) + "/__up";
    XferSeen out = run(request("upload", 3000000, 3, url));
    ASSERT_TRUE(out.done->ok) << out.text();
    EXPECT_EQ(out.number("bytes"), 3000000);
    EXPECT_EQ(up.bodyBytes(), 3000000u);
    EXPECT_EQ(out.lines.front().text, "Uploading 2.9 MB to " + url + " through probe-node with 3 connections");
    EXPECT_TRUE(out.has("ok Uploaded 2.9 MB in "));
  }
  struct Case {
    std::string response;
    bool hold;
    std::string error;
    int64_t bytes;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false,
       "the server closed the connection early (0.0 MB transferred)", -1},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + std::string(50, 'b'), false, "", 50},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n12345", true, "stalled: no progress for 1 s (0.0 MB received)", -1},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'h'), true, "bad HTTP response", -1},
      // Numbers too long for their field are refused, never overflowed.
      {"HTTP/1.1 2000000000000000000000 OK\r\n\r\n", true, "bad HTTP response", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\n", true, "bad HTTP response", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n12345", true,
       "stalled: no progress for 1 s (0.0 MB received)", -1},
  };
  for (const auto& c : cases) {
    ScriptedHttp server(c.response, c.hold);
    Runner::Options o;
    o.stallMs = 600;
    XferSeen out = run(request("download", 0, 1, "http://127.0.0.1:" + std::to_string(server.port()) + "/x"), o, 10000);
    EXPECT_EQ(out.done->ok, c.error.empty()) << out.text();
    EXPECT_EQ(out.done->error, c.error) << out.text();
    if (c.bytes >= 0) {
      EXPECT_EQ(out.number("bytes"), c.bytes);
    }
    if (c.error.rfind("stalled", 0) == 0) {
      EXPECT_TRUE(out.has("error No progress for 1 s\n")) << out.text();
    }
  }
  // An upload whose body is all sent but never answered is waiting for the server.
  ScriptedHttp silent("", true);
  Runner::Options o;
  o.stallMs = 600;
  XferSeen out = run(request("upload", 1000, 1, "http://127.0.0.1:" + std::to_string(silent.port()) + "/__up"), o, 10000);
  EXPECT_EQ(out.done->error, "stalled: no progress for 1 s (0.0 MB sent)");
  EXPECT_TRUE(out.has("error No progress for 1 s while waiting for the server response")) << out.text();
}

TEST(XferFormat, UrlsAndUnits) {
  struct Case {
    std::string url;
    bool ok, tls;
    std::string host;
    uint16_t port;
    std::string path;
  } cases[] = {
      {"https://h.test/__down?bytes=0", true, true, "h.test", 443, "/__down?bytes=0"},
      {"http://h.test", true, false, "h.test", 80, "/"},
      {"http://[::1]:8080/x", true, false, "::1", 8080, "/x"},
      {"https://1.2.3.4:9/", true, true, "1.2.3.4", 9, "/"},
      {"http://h.test:/", false, false, "", 0, ""},
      {"http://h.test:70000/", false, false, "", 0, ""},
      {"HTTP://h.test/", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto u = parseHttpUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
  EXPECT_EQ(formatMB(52428800), "50.0 MB");
  EXPECT_EQ(formatMB(0), "0.0 MB");
  EXPECT_EQ(formatMbps(125000), "1.0 Mbps");
  EXPECT_EQ(formatMbps(1562500), "12.5 Mbps");
}

}  // namespace
}  // namespace quor::diag
