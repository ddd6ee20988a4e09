#include "transport/http/http_client.h"

#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/encoding.h"
#include "core/tcp_stream.h"
#include "support/hanging_dialer.h"
#include "support/script_server.h"
#include "transport/http/client_harness.h"
#include "transport/http/http_url.h"

namespace quor {
namespace {

using testing::ClientHarness;
using testing::Fetched;
using test::HangingDialer;
using test::ScriptServer;
using test::readHttpHead;
using test::sendText;

std::string url(uint16_t port, const std::string& path = "/") { return "http://127.0.0.1:" + std::to_string(port) + path; }

TEST(HttpUrl, Splits) {
  struct Case {
    std::string url;
    bool ok;
    std::string hostPort;
    std::string path;
  } cases[] = {
      {"http://h/p?q=1#f", true, "h", "/p?q=1#f"},
      {"HTTPS://h:443", true, "h", "/"},
      {"https://h:8443/x", true, "h:8443", "/x"},
      {"http://[2001:db8::1]:8080/", true, "[2001:db8::1]:8080", "/"},
      {"http://[::1]/", true, "[::1]", "/"},
      {"http://[::1/", false, "", ""},
      {"ftp://h/", false, "", ""},
      {"http://", false, "", ""},
      {"http://:80/", false, "", ""},
      {"http://h:0/", false, "", ""},
      {"http://h:65536/", false, "", ""},
      {"http://h:80x/", false, "", ""},
      {"h/p", false, "", ""},
  };
  for (auto& c : cases) {
    HttpUrl u;
    ASSERT_EQ(splitHttpUrl(c.url, u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.hostPort(), c.hostPort) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

TEST(HttpClient, InvalidUrlFailsAtOnceWithoutConnecting) {
  ClientHarness h;
  for (const char* bad : {"ftp://127.0.0.1/", "http://127.0.0.1:0/", "http://127.0.0.1:65536/",
                          "http://127.0.0.1:80ab/", "no-scheme"}) {
    auto f = std::make_shared<Fetched>();
    h.start(f, bad);
    ASSERT_TRUE(f->done()) << bad;  // before the call returned
    EXPECT_EQ(f->error(), Error::Config) << bad;
  }
}

TEST(HttpClient, WritesTheRequestHeadAsSpecified) {
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptServer server([&](int fd, int) {
    std::string head = readHttpHead(fd);
    {
      std::lock_guard<std::mutex> l(mu);
      heads.push_back(head);
    }
    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    test::drainUntilClosed(fd);
  });
  ClientHarness h;
  std::string port = std::to_string(server.port());

  HttpClient::Options o;
  o.requestHeaders.add("Accept-Encoding", "gzip");
  o.requestHeaders.add("Host", "evil.example");
  o.requestHeaders.add("Connection", "keep-alive");
  o.requestHeaders.add("Content-Length", "99");
  o.requestHeaders.add("user-agent", "custom/2");
  o.requestHeaders.add("X-Extra", "1");
  Fetched f = h.fetch("http://u%40x:p%3Ass@127.0.0.1:" + port + "/a/b?q=1&r#frag", o);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.body, "ok");

  HttpClient::Options own;
  own.requestHeaders.add("Authorization", "Bearer t");
  ASSERT_TRUE(h.fetch("http://user:pw@127.0.0.1:" + port + "/", own, "POST").ok());
  ASSERT_TRUE(h.fetch(url(server.port()), {}, "PUT", "abc", nullptr, "text/plain").ok());

  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0], "GET /a/b?q=1&r#frag HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nUser-Agent: custom/2\r\nAccept: */*\r\nAuthorization: Basic " +
                          base64Encode(std::string_view("u@x:p:ss")) +
                          "\r\nAccept-Encoding: identity\r\nConnection: close\r\nX-Extra: 1\r\n\r\n");
  // The caller's Authorization wins; an empty POST still says its length.
  EXPECT_EQ(heads[1], "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nUser-Agent: quor/1.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: "
                          "close\r\nAuthorization: Bearer t\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(heads[2], "PUT / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nUser-Agent: quor/1.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: "
                          "close\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
}

// One canned answer per connection: what the client makes of it.
TEST(HttpClient, ReadsResponsesLenientlyButRefusesBrokenFraming) {
  struct Case {
    std::string name;
    std::string answer;
    bool closeAfter;
    Error error;  // Ok: success with status and body below
    int status;
    std::string body;
    std::string method = "GET";
    bool follow = true;
  } cases[] = {
      {"interim responses are skipped",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       false, Error::Ok, 200, "hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nT: v\r\n\r\n",
       false, Error::Ok, 200, "hello world"},
      {"chunk-size line of 65 bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(63, 'e') + "\r\nhello\r\n0\r\n\r\n",
       false, Error::Ok, 200, "hello"},
      {"chunk-size line of 66 bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(64, 'e') + "\r\nhello\r\n0\r\n\r\n",
       false, Error::Proto, 0, ""},
      {"chunk size that is not a number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n", false,
       Error::Proto, 0, "hello"},
      {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", false,
       Error::Proto, 0, ""},
      {"chunk data without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
       false, Error::Proto, 0, "hello"},
      {"content length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello", true,
       Error::Proto, 0, ""},
      {"content lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\nhello",
       true, Error::Proto, 0, ""},
      {"negative content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", true, Error::Proto, 0, ""},
      {"header names in any case, values trimmed", "HTTP/1.1 200 OK\r\ncONTENT-lENGTH:\t3\t\r\n\r\nabcdef", false,
       Error::Ok, 200, "abc"},
      {"odd version still gives the status", "HTTP/2 201 Made\r\nContent-Length: 2\r\n\r\nok", false, Error::Ok, 201,
       "ok"},
      {"status line without a space", "HTTPX\r\nContent-Length: 2\r\n\r\nok", false, Error::Ok, 0, "ok"},
      {"body until close", "HTTP/1.0 200 OK\r\n\r\nabc", true, Error::Ok, 200, "abc"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-", true, Error::Closed, 0, ""},
      {"closed inside a length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, Error::Closed, 0,
       "abc"},
      {"head without end beyond 16384 bytes", "HTTP/1.1 200 OK\r\nX: " + std::string(17000, 'x'), false,
       Error::Proto, 0, ""},
      {"HEAD completes at the head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, Error::Ok, 200, "",
       "HEAD"},
      {"301 without Location is final", "HTTP/1.1 301 Moved\r\nContent-Length: 4\r\n\r\ngone", false, Error::Ok, 301,
       "gone"},
      {"302 not followed when asked", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 4\r\n\r\nhere", false,
       Error::Ok, 302, "here", "GET", false},
      {"redirect to the other scheme", "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/\r\n\r\n", false,
       Error::Proto, 0, ""},
      {"Location that cannot be parsed", "HTTP/1.1 302 Found\r\nLocation: elsewhere?token=s3cret\r\n\r\n", false,
       Error::Proto, 0, ""},
  };
  for (auto& c : cases) {
    ScriptServer server([&](int fd, int) {
      readHttpHead(fd);
      sendText(fd, c.answer);
      if (c.closeAfter) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
      test::drainUntilClosed(fd);
    });
    ClientHarness h;
    HttpClient::Options o;
    o.followRedirects = c.follow;
    o.captureHeaders = {"link"};
    Fetched f = h.fetch(url(server.port(), "/x"), o, c.method);
    ASSERT_TRUE(f.done()) << c.name;
    EXPECT_EQ(f.body, c.body) << c.name;
    if (c.error != Error::Ok) {
      EXPECT_EQ(f.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(f.ok()) << c.name << ": " << errorName(f.error());
    EXPECT_EQ(f.response().status, c.status) << c.name;
    EXPECT_EQ(f.response().bodyBytes, c.body.size()) << c.name;
    EXPECT_TRUE(f.response().headers.empty()) << c.name;  // the 103's Link is not the answer's
  }
}

TEST(HttpClient, RedialsOnceWhenAPooledConnectionIsDead) {
  for (bool secondAlsoDies : {false, true}) {
    ScriptServer server([&](int fd, int index) {
      if (index == 0) {
        readHttpHead(fd);
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
        readHttpHead(fd);  // the reused request: closed unanswered
        return;
      }
      readHttpHead(fd);
      if (secondAlsoDies) return;
      sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
      test::drainUntilClosed(fd);
    });
    ClientHarness h;
    HttpClient::Options o;
    o.keepAlive = true;
    ASSERT_TRUE(h.fetch(url(server.port()), o).ok());
    EXPECT_EQ(h.client->idleCount(), 1u);
    Fetched f = h.fetch(url(server.port()), o);
    if (secondAlsoDies) {
      EXPECT_EQ(f.error(), Error::Closed);
    } else {
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(f.body, "b");
    }
    EXPECT_EQ(server.accepted(), 2);  // one redial, never more
  }
}

TEST(HttpClient, PoolHoldsFourPerKeyAndDropsWhatTheServerCloses) {
  ScriptServer server([&](int fd, int index) {
    readHttpHead(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all five are in flight together
    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  });
  ClientHarness h;
  HttpClient::Options o;
  o.keepAlive = true;
  std::vector<std::shared_ptr<Fetched>> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(std::make_shared<Fetched>());
    h.start(all.back(), url(server.port()), o);
  }
  ASSERT_TRUE(testing::runUntil(*h.loop, [&] {
    for (auto& f : all)
      if (!f->done()) return false;
    return true;
  }));
  for (auto& f : all) EXPECT_TRUE(f->ok());
  EXPECT_EQ(h.client->idleCount(), 4u);
  // The server closes them after 400 ms: gone long before the 30 s idle timer.
  EXPECT_TRUE(testing::runUntil(*h.loop, [&] { return h.client->idleCount() == 0; }, 3000));
}

TEST(HttpClient, IdleConnectionsBelongToTheirDialerAndCloseWithIt) {
  std::atomic<int> closedByClient{0};
  ScriptServer server([&](int fd, int) {
    while (true) {
      if (readHttpHead(fd).empty()) break;
      sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    }
    ++closedByClient;
  });
  ClientHarness h;
  HttpClient::Options o;
  o.keepAlive = true;
  ASSERT_TRUE(h.fetch(url(server.port()), o).ok());
  ASSERT_TRUE(h.fetch(url(server.port()), o).ok());
  EXPECT_EQ(server.accepted(), 1);  // same dialer and origin: one connection

  for (int round = 0; round < 3; ++round) {
    // A dialer made and destroyed over and over may land at the same address;
    // it must never inherit another dialer's connection.
    auto other = std::make_unique<TcpDialer>(*h.loop, h.resolver);
    ASSERT_TRUE(h.fetch(url(server.port()), o, "GET", "", other.get()).ok());
    EXPECT_EQ(server.accepted(), 2 + round);
    EXPECT_EQ(h.client->idleCount(), 2u);
    other.reset();
    EXPECT_EQ(h.client->idleCount(), 1u);  // closed with its dialer
  }
  EXPECT_TRUE(testing::runUntil(*h.loop, [&] { return closedByClient.load() == 3; }, 3000));
  h.client->closeIdle();
  EXPECT_EQ(h.client->idleCount(), 0u);
}

TEST(HttpClient, TimeoutWhileDialingAndLateStreamsAreClosed) {
  ClientHarness h;
  HangingDialer hang;
  HttpClient::Options o;
  o.timeoutMs = 100;
  auto start = std::chrono::steady_clock::now();
  Fetched f = h.fetch("http://127.0.0.1:9/", o, "GET", "", &hang);
  EXPECT_EQ(f.error(), Error::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  testing::setNonBlocking(sv[0]);
  ASSERT_EQ(hang.pending.size(), 1u);
  hang.pending[0](StreamPtr(std::make_unique<TcpStream>(sv[0])));
  testing::runUntil(*h.loop, [] { return false; }, 50);
  char c;
  EXPECT_EQ(::recv(sv[1], &c, 1, MSG_DONTWAIT), 0);  // closed, not adopted
  ::close(sv[1]);
}

TEST(HttpClient, DestroyedClientCallsNothing) {
  ScriptServer server([&](int fd, int) {
    readHttpHead(fd);
    test::drainUntilClosed(fd);
  });
  ClientHarness h;
  HangingDialer hang;
  auto a = std::make_shared<Fetched>();
  auto b = std::make_shared<Fetched>();
  h.start(a, url(server.port()));
  h.start(b, url(server.port()), {}, "GET", "", &hang);
  testing::runUntil(*h.loop, [&] { return server.accepted() == 1; });
  testing::runUntil(*h.loop, [] { return false; }, 50);
  h.client.reset();
  hang.pending[0](Error::Io);  // a dial answer after the client is gone
  testing::runUntil(*h.loop, [] { return false; }, 50);
  EXPECT_FALSE(a->done());
  EXPECT_FALSE(b->done());
}

}  // namespace
}  // namespace quor
