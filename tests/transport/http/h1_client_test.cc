// H1Client and H1Exchange: request heads, response framing and pooling
// against a canned loopback server, and connection reuse against nginx.
#include "transport/http/h1_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/event_loop.h"
#include "core/monotonic_clock.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "transport/http/canned_http_server.h"
#include "support/peer_process.h"

namespace quor {
namespace {

using test::CannedHttpServer;
using test::LoopbackDialer;
using testing::runUntil;

HttpRequest req(std::string method, std::string path) {
  return HttpRequest{std::move(method), "http", "example.test", std::move(path), "", {}, false, std::nullopt};
}

TEST(H1RequestHead, HeadersAreRecasedAndFramingFieldsLeftOut) {
  HttpRequest r = req("POST", "/up?x=1");
  r.hasBody = true;
  r.contentLength = 3;
  r.headers.add("x-my-header", "v");
  r.headers.add("HOST", "evil.test");
  r.headers.add("connection", "close");
  r.headers.add("Content-Length", "99");
  r.headers.add("transfer-encoding", "chunked");
  r.headers.add("accept", "*/*");
  std::string head;
  ASSERT_TRUE(serializeH1RequestHead(r, head));
  EXPECT_EQ(head,
            "POST /up?x=1 HTTP/1.1\r\nHost: example.test\r\nX-My-Header: v\r\nAccept: */*\r\n"
            "Content-Length: 3\r\n\r\n");
}

TEST(H1RequestHead, CharactersThatBreakTheHeadAreRefused) {
  struct Case {
    const char* what;
    HttpRequest r;
  } cases[] = {
      {"empty method", req("", "/")},
      {"empty path", req("GET", "")},
      {"space in path", req("GET", "/a b")},
      {"LF in path", req("GET", "/a\nb")},
      {"CR in method", req("G\rET", "/")},
  };
  for (auto& c : cases) {
    std::string head;
    EXPECT_FALSE(serializeH1RequestHead(c.r, head)) << c.what;
  }
  HttpRequest lf = req("GET", "/");
  lf.headers.add("x-a", "1\n2");
  HttpRequest colon = req("GET", "/");
  colon.headers.add("x:a", "1");
  HttpRequest authority = req("GET", "/");
  authority.authority = "a\r\nX-Injected: 1";
  std::string head;
  EXPECT_FALSE(serializeH1RequestHead(lf, head));
  EXPECT_FALSE(serializeH1RequestHead(colon, head));
  EXPECT_FALSE(serializeH1RequestHead(authority, head));
}

// Runs one exchange to its end.
struct Outcome {
  int32_t status = 0;
  std::string body;
  Error end = Error::Ok;
  int responses = 0;
  h1::HeaderList headers;
};

class H1ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { loop = createEventLoop(); }

  std::shared_ptr<H1Client> clientFor(uint16_t port) {
    return H1Client::create(*loop, dialer, Endpoint::fromIp("127.0.0.1", port, false));
  }

  Outcome run(HttpExchange& ex, int timeoutMs = 5000) {
    Outcome o;
    bool finished = false;
    ex.setResponseCallback([&] { ++o.responses; });
    ex.setReadyCallback([&](uint32_t ev) {
      char buf[4096];
      while (!finished) {
        IoResult r = ex.read(buf, sizeof buf);
        if (r.error == Error::Again) return;
        if (r.error != Error::Ok) {
          finished = true;
          o.end = r.error;
          return;
        }
        o.body.append(buf, r.bytes);
      }
    });
    ex.setInterest(Event::Readable);
    EXPECT_TRUE(runUntil(*loop, [&] { return finished; }, timeoutMs));
    o.status = ex.status();
    o.headers = ex.headers();
    return o;
  }

  std::unique_ptr<EventLoop> loop;
  LoopbackDialer dialer;
};

TEST_F(H1ClientTest, ResponseFramingAndWhetherTheConnectionIsPooled) {
  struct Case {
    const char* what;
    const char* method;
    std::string response;
    bool closeAfter;
    int32_t status;
    std::string body;
    Error end;
    bool pooled;
  };
  std::vector<Case> cases = {
      {"interim 100 then 200", "GET",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: 1\r\n\r\nok",
       false, 200, "ok", Error::Eof, true},
      {"HTTP/1.0 without keep-alive", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
       Error::Eof, false},
      {"HTTP/1.0 with keep-alive", "GET", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
       false, 200, "ok", Error::Eof, true},
      {"keep-alive and close", "GET",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", Error::Eof,
       false},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false, 200, "", Error::Eof,
       true},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", Error::Eof, true},
      {"chunked with extension", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n"
       "0\r\nTrailer: x\r\n\r\n",
       false, 200, "abcdefghijklmnopqrstuvwxyz123", Error::Eof, true},
      {"chunked and a length", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 5\r\n\r\n2\r\nab\r\n0\r\n\r\n", false,
       200, "ab", Error::Eof, false},
      {"chunk size of 16 digits", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000001\r\na\r\n0\r\n\r\n", false, 200, "",
       Error::Proto, false},
      {"no CRLF after chunk data", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n",
       false, 200, "ab", Error::Proto, false},
      {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it", Error::Eof, false},
      {"closed inside the body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, 200, "short",
       Error::Proto, false},
      {"closed before the head", "GET", "HTTP/1.1 200 OK\r\nContent-Len", true, 0, "", Error::Proto, false},
      {"upgrade", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false, 0, "", Error::Proto,
       false},
      {"not HTTP", "GET", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 0, "", Error::Proto, false},
      {"status not digits", "GET", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "", Error::Proto, false},
      {"header without colon", "GET", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, 0, "", Error::Proto, false},
      {"two lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false, 0, "",
       Error::Proto, false},
      {"length with a sign", "GET", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", false, 0, "", Error::Proto,
       false},
  };
  for (auto& c : cases) {
    CannedHttpServer server(c.response, c.closeAfter);
    auto client = clientFor(server.port());
    auto ex = client->request(req(c.method, "/"));
    ASSERT_TRUE(ex) << c.what;
    Outcome o = run(*ex);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.body, c.body) << c.what;
    EXPECT_EQ(o.end, c.end) << c.what;
    EXPECT_EQ(o.responses, c.status ? 1 : 0) << c.what;
    if (c.status == 200 && std::string(c.what) == "interim 100 then 200") {
      EXPECT_EQ(o.headers.find("x-interim"), nullptr);
      ASSERT_TRUE(o.headers.find("x-final"));
    }
    ex.reset();
    EXPECT_EQ(client->idleCount(), c.pooled ? 1u : 0u) << c.what;
  }
}

TEST_F(H1ClientTest, PooledConnectionIsReusedAndDroppedWhenTheServerSpeaksOrCloses) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
  auto client = clientFor(server.port());
  for (int i = 0; i < 3; ++i) {
    auto ex = client->request(req("GET", "/"));
    ASSERT_TRUE(ex);
    EXPECT_EQ(run(*ex).body, "ok");
  }
  EXPECT_EQ(dialer.dials, 1);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(client->activeCount(), 3u);
  EXPECT_EQ(client->idleCount(), 1u);

  // Destroying an exchange before its response closes the connection.
  CannedHttpServer silent("", false);
  auto other = clientFor(silent.port());
  auto ex = other->request(req("GET", "/"));
  runUntil(*loop, [&] { return silent.requests() == 1; });
  ex.reset();
  EXPECT_EQ(other->idleCount(), 0u);
  EXPECT_TRUE(runUntil(*loop, [&] { return silent.closedByClient() == 1; }));
}

TEST_F(H1ClientTest, APooledConnectionThatCannotSendStillAnswersTheCaller) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
  auto client = clientFor(server.port());
  auto first = client->request(req("GET", "/"));
  ASSERT_TRUE(first);
  EXPECT_EQ(run(*first).body, "ok");
  first.reset();
  ASSERT_EQ(client->idleCount(), 1u);
  // The pooled socket can no longer send, and no event has said so yet: the
  // head fails inside request(), before the caller set any callback.
  ASSERT_EQ(dialer.fds.size(), 1u);
  ::shutdown(dialer.fds[0], SHUT_WR);
  auto ex = client->request(req("GET", "/"));
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->isClosed());
  uint32_t heard = 0;
  ex->setReadyCallback([&](uint32_t ev) { heard |= ev; });
  ex->setInterest(Event::Readable);
  ASSERT_TRUE(runUntil(*loop, [&] { return heard != 0; }, 2000)) << "the caller never heard of the failure";
  EXPECT_EQ(heard, Event::Readable);
  char b[4];
  EXPECT_EQ(ex->read(b, sizeof b).error, Error::Closed);  // the socket's EPIPE
  EXPECT_EQ(dialer.dials, 1);
}

TEST_F(H1ClientTest, SeventeenthReturnedConnectionIsClosed) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false);
  auto client = clientFor(server.port());
  std::vector<HttpExchangePtr> open;
  for (int i = 0; i < 17; ++i) open.push_back(client->request(req("GET", "/")));
  for (auto& ex : open) EXPECT_EQ(run(*ex).body, "x");
  open.clear();
  EXPECT_EQ(client->idleCount(), 16u);
  EXPECT_TRUE(runUntil(*loop, [&] { return server.closedByClient() == 1; }));
  client->drain();
  EXPECT_EQ(client->idleCount(), 0u);
  EXPECT_EQ(client->request(req("GET", "/")), nullptr);
}

TEST_F(H1ClientTest, BodiesAreCheckedAgainstTheDeclaredLength) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
  auto client = clientFor(server.port());
  HttpRequest open = req("POST", "/");
  open.hasBody = true;
  EXPECT_EQ(client->request(open), nullptr);  // no length: refused before dialing
  EXPECT_EQ(dialer.dials, 0);

  HttpRequest post = req("POST", "/");
  post.hasBody = true;
  post.contentLength = 5;
  auto ex = client->request(post);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->write("hello world", 11).bytes, 5u);
  EXPECT_EQ(ex->write("!", 1).error, Error::Proto);
  EXPECT_EQ(ex->shutdownWrite(), Error::Ok);
  EXPECT_EQ(ex->write("!", 1).error, Error::Closed);
  EXPECT_EQ(run(*ex).body, "ok");
  EXPECT_NE(server.lastRequest().find("Content-Length: 5\r\n\r\nhello"), std::string::npos);

  auto shortBody = client->request(post);
  ASSERT_TRUE(shortBody);
  shortBody->write("hi", 2);
  EXPECT_EQ(shortBody->shutdownWrite(), Error::Proto);
  EXPECT_TRUE(shortBody->isClosed());

  HttpExchangePtr get = client->request(req("GET", "/"));
  EXPECT_EQ(get->write("x", 1).error, Error::Proto);
}

TEST_F(H1ClientTest, FailedDialIsReported) {
  uint16_t port = 0;
  ::close(testing::listenLoopback(port));  // nothing listens there now
  auto client = clientFor(port);
  auto ex = client->request(req("GET", "/"));
  ASSERT_TRUE(ex);
  bool called = false;
  ex->setReadyCallback([&](uint32_t) { called = true; });
  ex->setInterest(Event::Readable);
  ASSERT_TRUE(runUntil(*loop, [&] { return ex->isClosed(); }));
  EXPECT_TRUE(called);
  EXPECT_EQ(ex->error(), Error::Io);
  char b[4];
  EXPECT_EQ(ex->read(b, 4).error, Error::Io);
}

class H1ClientNginxTest : public H1ClientTest {
 protected:
  void SetUp() override {
    if (!test::haveTool("nginx")) GTEST_SKIP() << "nginx not installed";
    H1ClientTest::SetUp();
  }
};

TEST_F(H1ClientNginxTest, ReusesItsPooledConnectionAndDropsItWhenNginxClosesIt) {
  test::TempDir dir;
  ::mkdir(dir.file("www").c_str(), 0700);
  std::ofstream(dir.file("www/a.txt")) << "alpha";
  std::ofstream(dir.file("www/b.txt")) << std::string(200000, 'b');
  uint16_t port = test::freeLoopbackPort();
  test::NginxPeer nginx(dir.path(), "  log_format conn '$connection $connection_requests $request';\n"
                                    "  keepalive_timeout 1s;\n"
                                    "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " +
                                    dir.file("www") + "; access_log " + dir.file("access.log") + " conn; }");
  ASSERT_TRUE(nginx.start({port})) << nginx.errorLog();
  auto accessLog = [&] { return test::readFile(dir.file("access.log")); };
  auto client = clientFor(port);
  Outcome a, b;
  {
    auto ex = client->request(req("GET", "/a.txt"));
    a = run(*ex);
  }
  EXPECT_EQ(client->idleCount(), 1u);
  {
    auto ex = client->request(req("GET", "/b.txt"));
    b = run(*ex);
  }
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "alpha");
  EXPECT_EQ(b.body, std::string(200000, 'b'));
  EXPECT_EQ(dialer.dials, 1);
  // One connection served both requests ($connection $connection_requests).
  ASSERT_TRUE(runUntil(*loop, [&] { return accessLog().find("GET /b.txt") != std::string::npos; }));
  std::string log = accessLog();
  auto first = log.substr(0, log.find(' '));
  EXPECT_NE(log.find(first + " 2 GET /b.txt"), std::string::npos) << log;

  // nginx closes the idle connection after its keep-alive time-out: the pool
  // notices at once, without another request.
  EXPECT_EQ(client->idleCount(), 1u);
  uint64_t start = monotonicMs();
  ASSERT_TRUE(runUntil(*loop, [&] { return client->idleCount() == 0; }, 4000));
  EXPECT_LT(monotonicMs() - start, 2500u);
  auto ex = client->request(req("GET", "/a.txt"));
  EXPECT_EQ(run(*ex).body, "alpha");
  EXPECT_EQ(dialer.dials, 2);
}

}  // namespace
}  // namespace quor
