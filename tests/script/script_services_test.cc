// Script HTTP requests through real dialers against a loopback server.
#include "script/script_services.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "outbound/direct_outbound.h"
#include "outbound/reject_outbound.h"
#include "support/live_net.h"
#include "support/script_server.h"

namespace quor::script {
namespace {

struct Answer {
  bool done = false;
  bool ok = false;
  HttpReply reply;
  std::string error;
};

class ScriptServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = createEventLoop();
    tcp_ = std::make_unique<TcpDialer>(*loop_, resolver_);
    direct_ = std::make_unique<DirectOutbound>(*tcp_, "DIRECT");
    services_ = std::make_unique<ScriptServices>(
        *loop_,
        [this](std::string_view name) -> Outbound* {
          if (name == "DIRECT") return direct_.get();
          if (name == "REJECT") return &reject_;
          return nullptr;
        },
        [this](const Endpoint&) { return route_; });
  }
  void TearDown() override { services_.reset(); }

  Answer call(HttpCall c, int waitMs = 5000) {
    Answer a;
    services_->http(std::move(c), [&a](bool ok, HttpReply r, std::string e) {
      a.done = true;
      a.ok = ok;
      a.reply = std::move(r);
      a.error = std::move(e);
    });
    quor::testing::runUntil(*loop_, [&] { return a.done; }, waitMs);
    return a;
  }
  static HttpCall get(std::string url) {
    HttpCall c;
    c.url = std::move(url);
    return c;
  }

  std::unique_ptr<EventLoop> loop_;
  SystemResolver resolver_;
  std::unique_ptr<TcpDialer> tcp_;
  std::unique_ptr<DirectOutbound> direct_;
  RejectOutbound reject_;
  std::string route_ = "DIRECT";
  std::unique_ptr<ScriptServices> services_;
};

// Answers every request with a body of `size` bytes.
test::ScriptServer bodyServer(size_t size) {
  return test::ScriptServer([size](int fd, int) {
    if (test::readHttpHead(fd).empty()) return;
    test::sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                           "\r\nX-Test: yes\r\nConnection: close\r\n\r\n" + std::string(size, 'b'));
  });
}

TEST_F(ScriptServicesTest, RefusalsBeforeAnyDial) {
  struct Case {
    HttpCall call;
    std::string error;
  } cases[] = {
      {get("ftp://h.test/"), "only http:// and https:// URLs are supported"},
      {get("h.test/x"), "only http:// and https:// URLs are supported"},
      {[] { auto c = get("http://127.0.0.1:1/"); c.policy = "nope"; return c; }(), "unknown policy 'nope'"},
      {[] { auto c = get("http://127.0.0.1:1/"); c.policy = "REJECT"; return c; }(), "policy is REJECT"},
  };
  for (auto& c : cases) {
    Answer a = call(c.call);
    ASSERT_TRUE(a.done);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
  route_ = "REJECT";
  Answer a = call(get("http://127.0.0.1:1/"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Route");
}

TEST_F(ScriptServicesTest, BodyCapAndHeaders) {
  auto server = bodyServer(1000);
  const std::string url = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/x";
  HttpCall c = get(url);
  c.maxResponseBytes = 1000;
  c.policy = "DIRECT";
  Answer a = call(c);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.reply.status, 200);
  EXPECT_EQ(a.reply.body.size(), 1000u);
  bool sawHeader = false;
  for (auto& [n, v] : a.reply.headers) sawHeader = sawHeader || (n == "X-Test" && v == "yes");
  EXPECT_TRUE(sawHeader);

  c.maxResponseBytes = 999;
  a = call(c);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "response body too large");
}

TEST_F(ScriptServicesTest, ResetCompletesRequestsInFlightWithClosed) {
  test::ScriptServer slow([](int fd, int) {
    test::readHttpHead(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  Answer a;
  services_->http(get("http://127.0.0.1:" + std::to_string(slow.port()) + "/"), [&a](bool ok, HttpReply, std::string e) {
    a.done = true;
    a.ok = ok;
    a.error = std::move(e);
  });
  quor::testing::runUntil(*loop_, [&] { return slow.accepted() > 0; }, 3000);
  services_->resetClient();
  ASSERT_TRUE(quor::testing::runUntil(*loop_, [&] { return a.done; }, 1000));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Closed");
  EXPECT_EQ(services_->pendingCount(), 0u);
}

TEST_F(ScriptServicesTest, ControlApiOnlyWhenNamedByTheScript) {
  auto api = bodyServer(2);
  const std::string apiUrl = "http://127.0.0.1:" + std::to_string(api.port()) + "/configs";
  test::ScriptServer redirector([&](int fd, int) {
    if (test::readHttpHead(fd).empty()) return;
    test::sendText(fd, "HTTP/1.1 302 Found\r\nLocation: " + apiUrl + "\r\nContent-Length: 0\r\n\r\n");
  });
  services_->setControlApi("127.0.0.1", api.port());
  Answer named = call(get(apiUrl));
  EXPECT_TRUE(named.ok) << named.error;
  Answer viaLocalhost = call(get("http://localhost:" + std::to_string(api.port()) + "/"));
  EXPECT_TRUE(viaLocalhost.ok) << viaLocalhost.error;
  Answer redirected = call(get("http://127.0.0.1:" + std::to_string(redirector.port()) + "/"));
  EXPECT_FALSE(redirected.ok);
  EXPECT_EQ(redirected.error, "Rejected");
  EXPECT_EQ(api.accepted(), 2);
}

}  // namespace
}  // namespace quor::script
