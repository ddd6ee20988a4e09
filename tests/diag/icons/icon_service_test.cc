// The site-icon service against nginx with TLS on loopback: a home page
// with an icon link, a redirect, a site without any icon (tried again on
// "www."), a restart that answers from the disk cache, and the limits.
#include "diag/icons/icon_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "core/event_loop.h"
#include "core/tcp_dialer.h"
#include "core/wall_clock.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/peer_process.h"
#include "transport/tls/tls_dialer.h"
#include "transport/tls/tls_test_util.h"

namespace quor::icons {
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

// Every site lives on the one nginx port, whatever the URL's port says.
class PortDialer final : public Dialer {
 public:
  PortDialer(Dialer& inner, uint16_t port) : inner_(inner), port_(port) {}
  void dial(const Endpoint& target, Completion done) override {
    Endpoint e = target;
    e.port = port_;
    inner_.dial(e, std::move(done));
  }

 private:
  Dialer& inner_;
  uint16_t port_;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "quor-icon-bytes";

class IconServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    pki = new tlstest::Pki(*dir);
    std::string www = dir->file("www");
    fs::create_directories(www);
    std::ofstream(www + "/i.png", std::ios::binary) << kPng;
    std::ofstream(www + "/home.html") << "<html><head><title>r</title><link rel=\"icon\" href=\"/i.png\"></head>";
    std::ofstream(www + "/page.html") << "<!DOCTYPE html><html><head><meta charset=utf-8>"
                                         "<link rel=\"shortcut icon\" href=\"i.png?v=1&amp;x=2\"></head><body>";
    std::ofstream(www + "/notimage.png") << "<html>not an image</html>";
    if (!pki->ca("iconca") ||
        !pki->leaf("sites", "iconca",
                   "DNS:icons-site.com,DNS:www.icons-site.com,DNS:moved-site.com,DNS:noicon-site.com,"
                   "DNS:www.noicon-site.com,DNS:fake-site.com,DNS:www.fake-site.com"))
      return;
    port = test::freeLoopbackPort();
    std::string p = std::to_string(port), log = dir->file("access.log");
    std::string tls = "    listen 127.0.0.1:" + p + " ssl;\n    ssl_certificate " + pki->pem("sites") +
                      ";\n    ssl_certificate_key " + pki->key("sites") + ";\n    root " + www +
                      ";\n    access_log " + log + " q;\n";
    std::string conf =
        "  log_format q '$host $request_uri';\n"
        "  server {\n" + tls + "    server_name icons-site.com www.icons-site.com;\n"
        "    location = / { types { } default_type text/html; try_files /page.html =404; } }\n"
        "  server {\n" + tls + "    server_name moved-site.com;\n"
        "    absolute_redirect off;\n"
        "    location = / { return 301 /home; }\n"
        "    location = /home { types { } default_type 'Text/HTML; charset=utf-8'; try_files /home.html =404; } }\n"
        "  server {\n" + tls + "    server_name noicon-site.com www.noicon-site.com;\n"
        "    location / { return 404; } }\n"
        "  server {\n" + tls + "    server_name fake-site.com www.fake-site.com;\n"
        "    location = / { default_type text/plain; return 200 'plain'; }\n"
        "    location = /favicon.ico { types { } default_type image/png; try_files /notimage.png =404; } }\n";
    nginx = new test::NginxPeer(dir->path(), conf);
    started = nginx->start({port});
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete pki;
    delete dir;
  }
  void SetUp() override {
    ASSERT_TRUE(started) << (nginx ? nginx->errorLog() : "no test certificates");
    TlsDialer::Config c;
    c.alpn = "http/1.1";
    c.ca = pki->text("iconca");
    tls = std::make_unique<TlsDialer>(*loop, pinned, c);
    ASSERT_TRUE(tls->hasContext());
  }

  std::unique_ptr<Service> makeService(bool withDialer = true) {
    auto s = std::make_unique<Service>(*loop, cacheDir.path() + "/site-icons", [this, withDialer]() -> Dialer* {
      ++dialerCalls;
      return withDialer ? tls.get() : nullptr;
    });
    s->onReady = [this](const Icon& i) { ready.push_back(i); };
    return s;
  }
  // Requests nginx logged for a host, in order.
  // nginx writes a request's line after its response has gone: waits (up to
  // 5 s) until `want` lines for the host are there.
  static std::vector<std::string> logged(const std::string& host, size_t want) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      out.clear();
      std::istringstream in(test::readFile(dir->file("access.log")));
      for (std::string line; std::getline(in, line);)
        if (line.rfind(host + " ", 0) == 0) out.push_back(line.substr(host.size() + 1));
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }
  bool readyFor(const std::string& site) {
    for (const auto& i : ready)
      if (i.site == site) return true;
    return false;
  }

  static inline test::TempDir* dir = nullptr;
  static inline tlstest::Pki* pki = nullptr;
  static inline test::NginxPeer* nginx = nullptr;
  static inline bool started = false;
  static inline uint16_t port = 0;

  std::unique_ptr<EventLoop> loop = createEventLoop();
  LoopbackResolver resolver{*loop};
  TcpDialer tcp{*loop, resolver};
  PortDialer pinned{tcp, port};
  std::unique_ptr<TlsDialer> tls;
  test::TempDir cacheDir;
  std::vector<Icon> ready;
  int dialerCalls = 0;
};

TEST_F(IconServiceTest, PendingThenReadyThenServedFromDiskAfterRestart) {
  auto s = makeService();
  auto first = s->get({"www.Icons-Site.com", "cdn.icons-site.com", "127.0.0.1", "localhost", "printer.local"}, {});
  ASSERT_TRUE(first.accepted);
  ASSERT_EQ(first.icons.size(), 5u);
  EXPECT_EQ(first.icons[0].site, "icons-site.com");
  EXPECT_EQ(first.icons[0].state, "pending");
  EXPECT_EQ(first.icons[1].state, "pending");
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(first.icons[i].state, "none") << i;
  EXPECT_EQ(s->pendingCount(), 1u);  // one site, queued once

  ASSERT_TRUE(runUntil(*loop, [&] { return !ready.empty(); }, 15000));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].site, "icons-site.com");
  EXPECT_EQ(ready[0].state, "ready");
  EXPECT_EQ(ready[0].etag.size(), 64u);
  // The page's link (with &amp; decoded) was fetched, not /favicon.ico.
  EXPECT_EQ(logged("icons-site.com", 2), (std::vector<std::string>{"/", "/i.png?v=1&x=2"}));

  auto again = s->get({"icons-site.com"}, {});
  ASSERT_EQ(again.icons.size(), 1u);
  EXPECT_EQ(again.icons[0].state, "ready");
  EXPECT_EQ(again.icons[0].mime, "image/png");
  EXPECT_EQ(again.icons[0].etag, ready[0].etag);
  EXPECT_EQ(again.icons[0].data, base64Encode(kPng));
  auto known = s->get({"icons-site.com"}, {{"icons-site.com", ready[0].etag}});
  EXPECT_TRUE(known.icons[0].data.empty());
  EXPECT_EQ(known.icons[0].state, "ready");

  // A new service over the same folder answers from disk, with no request.
  s.reset();
  int callsBefore = dialerCalls;
  auto later = makeService();
  auto fromDisk = later->get({"icons-site.com"}, {});
  EXPECT_EQ(fromDisk.icons[0].state, "ready");
  EXPECT_EQ(fromDisk.icons[0].data, base64Encode(kPng));
  EXPECT_EQ(later->pendingCount(), 0u);
  EXPECT_EQ(dialerCalls, callsBefore);
  EXPECT_EQ(logged("icons-site.com", 2).size(), 2u);
}

TEST_F(IconServiceTest, FollowsRedirectsAndFallsBackToWww) {
  auto s = makeService();
  ASSERT_TRUE(s->get({"moved-site.com", "noicon-site.com", "fake-site.com"}, {}).accepted);
  ASSERT_TRUE(runUntil(*loop, [&] { return ready.size() == 3; }, 20000));
  std::map<std::string, std::string> state;
  for (const auto& i : ready) state[i.site] = i.state;
  // The relative location, then the mixed-case html with its icon link.
  EXPECT_EQ(state["moved-site.com"], "ready");
  EXPECT_EQ(logged("moved-site.com", 3), (std::vector<std::string>{"/", "/home", "/i.png"}));
  // No page link and no favicon: the same on www., then a real "none".
  EXPECT_EQ(state["noicon-site.com"], "none");
  EXPECT_EQ(logged("noicon-site.com", 2), (std::vector<std::string>{"/", "/favicon.ico"}));
  EXPECT_EQ(logged("www.noicon-site.com", 2), (std::vector<std::string>{"/", "/favicon.ico"}));
  // A favicon that is no image is not an icon.
  EXPECT_EQ(state["fake-site.com"], "none");
  int64_t budget = 0;
  DiskCache cache(cacheDir.path() + "/site-icons");
  std::string meta = test::readFile(cache.pathFor("noicon-site.com", ".meta").string());
  int64_t expiry = std::stoll(meta.substr(meta.find(' ') + 1));
  EXPECT_GT(expiry, wallClockMs() + DiskCache::kNoneLifetimeMs - 60000);
  EXPECT_EQ(cache.lookup("noicon-site.com", "", budget, wallClockMs()).state, "none");
}

TEST_F(IconServiceTest, FailuresOfOurOwnAreRememberedBriefly) {
  auto s = makeService(false);  // no dialer yet
  ASSERT_TRUE(s->get({"icons-site.com"}, {}).accepted);
  ASSERT_TRUE(runUntil(*loop, [&] { return !ready.empty(); }, 5000));
  EXPECT_EQ(ready[0].state, "none");
  DiskCache cache(cacheDir.path() + "/site-icons");
  std::string meta = test::readFile(cache.pathFor("icons-site.com", ".meta").string());
  int64_t expiry = std::stoll(meta.substr(meta.find(' ') + 1));
  EXPECT_LE(expiry, wallClockMs() + Service::kTransientLifetimeMs);
  EXPECT_GT(expiry, wallClockMs() + Service::kTransientLifetimeMs - 60000);
}

TEST_F(IconServiceTest, QueueLimitDisableAndSleep) {
  auto s = makeService(false);
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("site" + std::to_string(i) + ".com");
  EXPECT_TRUE(s->get(names, {}).accepted);
  auto refused = s->get({"one-more.com"}, {});
  EXPECT_FALSE(refused.accepted);
  EXPECT_TRUE(refused.icons.empty());
  // Names already pending do not count twice.
  EXPECT_TRUE(s->get({"site3.com"}, {}).accepted);

  s->setActive(false, false);
  EXPECT_EQ(s->pendingCount(), 0u);
  auto off = s->get({"icons-site.com", "localhost"}, {});
  EXPECT_TRUE(off.accepted);
  EXPECT_EQ(off.icons[0].state, "disabled");
  EXPECT_EQ(off.icons[1].state, "disabled");

  // Asleep: queued but nothing is fetched until waking.
  auto live = makeService();
  live->setActive(true, true);
  EXPECT_EQ(live->get({"icons-site.com"}, {}).icons[0].state, "pending");
  int calls = dialerCalls;
  loop->addTimer(300, [] {});
  runUntil(*loop, [] { return false; }, 300);
  EXPECT_EQ(dialerCalls, calls);
  live->setActive(true, false);
  ASSERT_TRUE(runUntil(*loop, [&] { return readyFor("icons-site.com"); }, 15000));

  EXPECT_TRUE(live->clear());
  EXPECT_FALSE(fs::exists(cacheDir.path() + "/site-icons"));
}

}  // namespace
}  // namespace quor::icons
