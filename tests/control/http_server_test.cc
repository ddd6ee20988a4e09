#include "control/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "support/log_capture.h"
#include "support/live_net.h"
#include "transport/ws/ws_frame.h"

namespace quor::control {
namespace {

using quor::testing::connectLoopback;
using quor::testing::LoopThread;
using quor::testing::recvAll;
using quor::testing::sendAll;

// The server on its own loop thread; the handler echoes what it saw.
struct Fixture {
  explicit Fixture(HttpServer::Handler h = {}, uint32_t idleMs = 60000, uint32_t requestMs = 10000)
      : loop(createEventLoop()), server(*loop) {
    server.setTimeouts(idleMs, requestMs);
    if (!h) {
      h = [](const HttpServer::Request& r) {
        HttpServer::Response resp;
        resp.contentType = "text/plain";
        resp.body = r.method + "|" + r.path + "|" + r.queryParam("q") + "|" + r.header("X-Test") + "|" + r.body;
        return resp;
      };
    }
    EXPECT_EQ(server.start("127.0.0.1", 0, std::move(h)), Error::Ok);
    port = server.port();
    thread = std::make_unique<LoopThread>(*loop);
  }
  ~Fixture() { thread->stop(); }
  std::unique_ptr<EventLoop> loop;
  HttpServer server;
  uint16_t port = 0;
  std::unique_ptr<LoopThread> thread;
};

// Bytes read past the response or frame a helper returned, by socket.
std::map<int, std::string> leftover;

void closeFd(int fd) {
  leftover.erase(fd);
  ::close(fd);
}

// Reads one response (head plus Content-Length body) from a blocking socket.
std::string readResponse(int fd) {
  std::string got = std::move(leftover[fd]);
  leftover.erase(fd);
  char buf[4096];
  for (;;) {
    size_t sep = got.find("\r\n\r\n");
    if (sep != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > sep ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= sep + 4 + len) {
        leftover[fd] = got.substr(sep + 4 + len);
        return got.substr(0, sep + 4 + len);
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string roundTrip(uint16_t port, const std::string& request) {
  int fd = connectLoopback(port);
  sendAll(fd, request);
  std::string r = readResponse(fd);
  closeFd(fd);
  return r;
}

std::string bodyOf(const std::string& resp) {
  size_t sep = resp.find("\r\n\r\n");
  return sep == std::string::npos ? std::string() : resp.substr(sep + 4);
}

// Whether the server has closed fd (EOF or reset), without waiting.
// Whether the server closed fd, waiting up to waitMs for it to happen.
bool closedByServer(int fd, int waitMs = 0) {
  if (waitMs > 0) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, waitMs);
  }
  char b[65536];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

TEST(HttpServer, ParsesOrRefusesRequests) {
  Fixture f;
  std::string head8192 = "GET /a HTTP/1.1\r\nX-Pad: ";
  head8192 += std::string(8192 - head8192.size(), 'p');
  std::string head8193 = head8192 + "p";
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"get /x?q=a+b%21 HTTP/1.1\r\nX-Test:  v \r\n\r\n", "HTTP/1.1 200 OK", "GET|/x|a b!|v|"},
      // '+' in a path is a plus; an escaped slash is a slash.
      {"GET /a+b%2Fc HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "GET|/a+b/c|||"},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK", "POST|/p|||hello"},
      {"POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 200 OK", "POST|/p|||"},
      {head8192 + "\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {head8193, "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"GET /only-one-space\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request",
       ""},
      {"POST /p HTTP/1.1\r\nContent-Length: 262145\r\n\r\n", "HTTP/1.1 413 Payload Too Large", ""},
      {"POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 413 Payload Too Large", ""},
  };
  for (const auto& c : cases) {
    std::string r = roundTrip(f.port, c.request);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status) << c.request.substr(0, 60);
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(r), c.body);
    }
  }
}

TEST(HttpServer, LargestLegalRequestFitsTheInputCap) {
  Fixture f([](const HttpServer::Request& r) {
    HttpServer::Response resp;
    resp.body = std::to_string(r.body.size());
    return resp;
  });
  std::string head = "POST /big HTTP/1.1\r\nContent-Length: 262144\r\nX-Pad: ";
  head += std::string(8192 - head.size(), 'p');
  std::string r = roundTrip(f.port, head + "\r\n\r\n" + std::string(262144, 'b'));
  EXPECT_EQ(bodyOf(r), "262144");
}

TEST(HttpServer, KeepAlivePipeliningAndClose) {
  Fixture f;
  int fd = connectLoopback(f.port);
  // Two requests in one segment: the second is answered without more bytes.
  sendAll(fd, "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  std::string a = readResponse(fd), b = readResponse(fd);
  EXPECT_NE(a.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(bodyOf(a), "GET|/one|||");
  EXPECT_EQ(bodyOf(b), "GET|/two|||");
  sendAll(fd, "GET /three HTTP/1.1\r\nConnection: CLOSE\r\n\r\n");
  std::string c = recvAll(fd);  // ends: the server closes after this answer
  EXPECT_NE(c.find("Connection: close"), std::string::npos);
  EXPECT_EQ(bodyOf(c), "GET|/three|||");
  closeFd(fd);
}

TEST(HttpServer, DeferredReplyTimeOutAndLateReply) {
  std::vector<HttpServer::Reply> held;
  EventLoop* loopRef = nullptr;
  Fixture f([&](const HttpServer::Request& r) {
    HttpServer::Response resp;
    if (r.path == "/late") {
      resp.deferredTimeoutMs = 200;
      resp.deferred = [&](HttpServer::Reply reply) { held.push_back(std::move(reply)); };
    } else {
      resp.deferred = [&, loop = loopRef](HttpServer::Reply reply) {
        loop->addTimer(50, [reply] {
          HttpServer::Response d;
          d.status = 409;
          d.body = "later";
          reply(std::move(d));
        });
      };
    }
    return resp;
  });
  loopRef = f.loop.get();
  int fd = connectLoopback(f.port);
  // The pipelined request waits behind the deferred one, then is answered.
  sendAll(fd, "GET /soon HTTP/1.1\r\n\r\nGET /late HTTP/1.1\r\n\r\n");
  std::string a = readResponse(fd);
  EXPECT_EQ(a.substr(0, a.find("\r\n")), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(bodyOf(a), "later");
  std::string b = readResponse(fd);
  EXPECT_EQ(b.substr(0, b.find("\r\n")), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_EQ(bodyOf(b), "deferred handler timed out");
  // A reply after the time-out is dropped; the connection serves on.
  f.thread->call([&] {
    for (auto& r : held) r(HttpServer::textResponse(200, "too late"));
  });
  sendAll(fd, "GET /soon HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(fd)), "later");
  closeFd(fd);
}

TEST(HttpServer, SilentAndSlowConnectionsTimeOut) {
  Fixture f({}, 60000, 300);
  int silent = connectLoopback(f.port);  // owes its first request from the accept on
  int slow = connectLoopback(f.port);
  sendAll(slow, "GET /half");  // a head that never ends
  EXPECT_EQ(recvAll(slow), "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Without an answer, long before the idle time; its own timer may fire a
  // little after the slow one's.
  EXPECT_TRUE(closedByServer(silent, 5000));
  // A kept-alive connection waits the idle time, not the request time.
  int kept = connectLoopback(f.port);
  sendAll(kept, "GET /one HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(kept)), "GET|/one|||");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  sendAll(kept, "GET /two HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(kept)), "GET|/two|||");
  for (int fd : {silent, slow, kept}) closeFd(fd);
}

std::string wsHandshake(const std::string& extra = "") {
  return "GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

std::string clientFrame(uint8_t opcode, const std::string& payload, bool masked = true) {
  uint8_t hdr[ws::kMaxHeaderSize];
  ws::MaskKey key{1, 2, 3, 4};
  size_t n = ws::writeHeader(opcode, payload.size(), true, masked ? std::optional(key) : std::nullopt, hdr);
  std::string p = payload;
  if (masked) ws::applyMask(std::span(reinterpret_cast<uint8_t*>(p.data()), p.size()), key, 0);
  return std::string(reinterpret_cast<char*>(hdr), n) + p;
}

// Reads one server frame: opcode and payload.
std::pair<int, std::string> readFrame(int fd) {
  std::string got = std::move(leftover[fd]);
  leftover.erase(fd);
  char buf[4096];
  for (;;) {
    ws::Frame frame;
    size_t used = 0;
    auto r = ws::parseFrame(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()), 1 << 20,
                            ws::MaskRule::Client, frame, used);
    if (r == ws::ParseResult::Parsed) leftover[fd] = got.substr(used);
    if (r == ws::ParseResult::Parsed) return {frame.opcode, std::string(frame.payload.begin(), frame.payload.end())};
    if (r == ws::ParseResult::Invalid) return {-1, ""};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {-1, ""};
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(HttpServer, WebSocketHandshakeChecks) {
  Fixture f([](const HttpServer::Request&) {
    HttpServer::Response r;
    r.onOpen = [](HttpServer::WsSessionPtr s) { s->send("hi"); };
    return r;
  });
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {wsHandshake(), "HTTP/1.1 101 Switching Protocols"},
      {"GET /s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n"
       "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: x\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    int fd = connectLoopback(f.port);
    sendAll(fd, c.request);
    std::string r = readResponse(fd);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status);
    if (c.status.find("101") != std::string::npos) {
      EXPECT_NE(r.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
      EXPECT_EQ(readFrame(fd), std::make_pair(1, std::string("hi")));
    } else {
      EXPECT_EQ(bodyOf(r), "bad websocket handshake");
    }
    closeFd(fd);
  }
}

TEST(HttpServer, WebSocketPingCloseAndProtocolErrors) {
  HttpServer::WsSessionPtr kept;
  Fixture f([&](const HttpServer::Request&) {
    HttpServer::Response r;
    r.onOpen = [&](HttpServer::WsSessionPtr s) { kept = s; };
    return r;
  });
  int fd = connectLoopback(f.port);
  // A frame in the same packet as the handshake is dropped with it.
  sendAll(fd, wsHandshake() + clientFrame(ws::Ping, "early"));
  readResponse(fd);
  sendAll(fd, clientFrame(ws::Text, std::string(65536, 't')) + clientFrame(ws::Ping, "p1"));
  EXPECT_EQ(readFrame(fd), std::make_pair(int(ws::Pong), std::string("p1")));
  sendAll(fd, clientFrame(ws::Close, "\x03\xe8" "bye"));
  EXPECT_EQ(readFrame(fd), std::make_pair(int(ws::Close), std::string("\x03\xe8" "bye")));
  EXPECT_EQ(recvAll(fd), "");
  closeFd(fd);
  // A closed session accepts sends and does nothing.
  f.thread->call([&] {
    ASSERT_TRUE(kept);
    kept->send("after close");
    EXPECT_FALSE(kept->open());
  });

  for (const std::string& bad : {clientFrame(ws::Text, std::string(65537, 'x')), clientFrame(ws::Text, "u", false)}) {
    int c = connectLoopback(f.port);
    sendAll(c, wsHandshake());
    readResponse(c);
    sendAll(c, bad);
    EXPECT_EQ(recvAll(c), "");  // closed, nothing sent
    closeFd(c);
  }
}

// A WebSocket server whose sessions the test keeps, to push through them.
struct WsFixture : Fixture {
  WsFixture()
      : Fixture([this](const HttpServer::Request& r) {
          HttpServer::Response resp;
          if (r.path != "/s") return resp;
          resp.onOpen = [this](HttpServer::WsSessionPtr s) { sessions.push_back(std::move(s)); };
          return resp;
        }) {}
  std::vector<HttpServer::WsSessionPtr> sessions;
};

int openStream(uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendAll(fd, wsHandshake());
  std::string r = readResponse(fd);
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  return fd;
}

// Gives the server's listening socket a small send buffer, which the
// connections it accepts inherit: the kernel then takes little of what a
// slow reader is sent, and the rest waits in the server.
void shrinkServerSendBuffer(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening) {
      continue;
    }
    int size = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return;
  }
  ADD_FAILURE() << "no listening socket on port " << port;
}

// What a client that never reads costs: its unsent output, capped, however
// much it pings or however long a slow read goes on.
TEST(HttpServer, WebSocketOutputStaysCappedForPingFloodsAndSlowReaders) {
  // The unsent cap, the written part not yet dropped and a frame, with room
  // for the string's doubling growth.
  constexpr size_t kBound = 2 * (HttpServer::kWsMaxUnsent + HttpServer::kCompactAt + 65536);
  WsFixture f;
  {
    int fd = openStream(f.port, 4096);
    std::string block;
    for (int i = 0; i < 1000; ++i) block += clientFrame(ws::Ping, std::string(125, 'p'));
    size_t pings = 0;
    for (; pings < 320000; pings += 1000) ASSERT_TRUE(sendAll(fd, block));
    sendAll(fd, clientFrame(ws::Ping, "last"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.thread->call([&] { EXPECT_LT(f.server.outputHeld(), kBound); });
    // Reading now, the client gets far fewer pongs than pings, the last
    // ping's pong among them.
    size_t pongs = 0;
    for (;;) {
      auto [op, payload] = readFrame(fd);
      ASSERT_EQ(op, int(ws::Pong)) << "after " << pongs << " pongs";
      ++pongs;
      if (payload == "last") break;
    }
    EXPECT_LT(pongs, pings / 4);
    closeFd(fd);
  }
  {
    // Pushes run ahead of a reader that takes 32 KiB a round: frames are
    // dropped beyond the cap, what arrives is whole, and what the server
    // holds stays bounded although its output never drains.
    shrinkServerSendBuffer(f.port);
    int fd = openStream(f.port, 65536);
    std::string got;
    size_t frames = 0;
    for (int round = 0; round < 400; ++round) {
      f.thread->call([&] {
        ASSERT_FALSE(f.sessions.empty());
        for (int i = 0; i < 4; ++i) f.sessions.back()->send(std::string(60000, char('a' + (round + i) % 26)));
        EXPECT_LT(f.server.outputHeld(), kBound) << "round " << round;
      });
      char buf[65536];
      for (size_t took = 0; took < 32768;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        took += static_cast<size_t>(n);
        got.append(buf, static_cast<size_t>(n));
      }
      for (;;) {
        ws::Frame frame;
        size_t used = 0;
        auto r = ws::parseFrame(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()), 1 << 20,
                                ws::MaskRule::Client, frame, used);
        if (r == ws::ParseResult::Partial) break;
        ASSERT_EQ(r, ws::ParseResult::Parsed);
        ASSERT_EQ(frame.payload.size(), 60000u);
        ASSERT_EQ(std::string(frame.payload.begin(), frame.payload.end()), std::string(60000, char(frame.payload[0])));
        got.erase(0, used);
        ++frames;
      }
    }
    EXPECT_GT(frames, 150u);
    closeFd(fd);
  }
}

// A full table never locks a new client out: room is made by closing the
// connection cheapest to lose.
TEST(HttpServer, FullTableMakesRoomForANewClient) {
  WsFixture f;
  auto answered = [&] {
    std::string r = roundTrip(f.port, "GET /in HTTP/1.1\r\n\r\n");
    return r.substr(0, r.find("\r\n"));
  };
  {
    // Connections that never send a request, the oldest first to go.
    std::vector<int> idle;
    for (size_t i = 0; i < HttpServer::kMaxConnections; ++i) idle.push_back(connectLoopback(f.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(HttpServer::kFreshGraceMs + 200));
    EXPECT_EQ(answered(), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(closedByServer(idle[0]));
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closedByServer(idle[i])) << i;
    for (int fd : idle) closeFd(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // Streams nobody reads; the one whose output stands still goes first,
    // then the one quiet longest. A new client is spared for a while, even
    // when the next arrives at once.
    std::vector<int> streams;
    for (size_t i = 0; i < HttpServer::kMaxConnections; ++i) streams.push_back(openStream(f.port, 4096));
    auto openNow = [&] {
      std::vector<bool> open;
      f.thread->call([&] {
        for (const auto& s : f.sessions) open.push_back(s->open());
      });
      return open;
    };
    f.thread->call([&] {
      ASSERT_EQ(f.sessions.size(), HttpServer::kMaxConnections);
      for (int i = 0; i < 200; ++i) f.sessions[5]->send(std::string(60000, 'x'));
      for (size_t i = 6; i < f.sessions.size(); ++i) f.sessions[i]->send("tick");
    });
    EXPECT_EQ(answered(), "HTTP/1.1 200 OK");
    std::vector<bool> open = openNow();
    for (size_t i = 0; i < open.size(); ++i) EXPECT_EQ(open[i], i != 5) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The freed place goes to the first; the second displaces stream 0.
    int first = connectLoopback(f.port), second = connectLoopback(f.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int fd : {first, second}) {
      sendAll(fd, "GET /both HTTP/1.1\r\n\r\n");
      std::string r = readResponse(fd);
      EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK");
    }
    open = openNow();
    EXPECT_FALSE(open[0]);
    EXPECT_TRUE(open[1]);
    for (int fd : {first, second}) closeFd(fd);
    for (int fd : streams) closeFd(fd);
  }
}


// A burst of bare connects that lands in one go, behind a client that sent
// its request: the bare ones go, one after another, and the client that
// spoke is answered although the loop had not read it yet.
TEST(HttpServer, ABurstOfBareConnectsNeverDisplacesAClientThatSpoke) {
  Fixture f;
  std::vector<int> bare;
  for (size_t i = 0; i < HttpServer::kMaxConnections; ++i) bare.push_back(connectLoopback(f.port));
  for (int i = 0; i < 200; ++i) {
    size_t n = 0;
    f.thread->call([&] { n = f.server.connectionCount(); });
    if (n == HttpServer::kMaxConnections) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop is held while the client speaks and the burst queues up.
  std::atomic<bool> held{false}, release{false};
  f.loop->post([&] {
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int client = connectLoopback(f.port);
  sendAll(client, "GET /spoke HTTP/1.1\r\n\r\n");
  for (size_t i = 0; i < 2 * HttpServer::kMaxConnections; ++i) bare.push_back(connectLoopback(f.port));
  release = true;
  std::string r = readResponse(client);
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(r), "GET|/spoke|||");
  for (size_t i = 0; i < HttpServer::kMaxConnections; ++i) EXPECT_TRUE(closedByServer(bare[i], 5000)) << i;
  closeFd(client);
  for (int fd : bare) closeFd(fd);
}

// Clients that start a request head and never finish it fill the table and
// keep coming; a newcomer that has not spoken yet is not the first to go,
// so it gets its request in before the older unfinished heads are gone.
TEST(HttpServer, UnfinishedHeadsNeverDisplaceANewcomerFirst) {
  Fixture f;
  auto partial = [&] {
    int fd = connectLoopback(f.port);
    sendAll(fd, "GET /x HTTP/1.1\r\nHost: a\r\n");
    return fd;
  };
  std::vector<int> heads;
  for (size_t i = 0; i < HttpServer::kMaxConnections; ++i) heads.push_back(partial());
  for (int i = 0; i < 200; ++i) {
    size_t n = 0;
    f.thread->call([&] { n = f.server.connectionCount(); });
    if (n == HttpServer::kMaxConnections) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int newcomer = connectLoopback(f.port);
  // Its accept closes the oldest head.
  EXPECT_TRUE(closedByServer(heads[0], 5000));
  for (int i = 0; i < 8; ++i) heads.push_back(partial());
  // The eight that followed made room by closing the next older heads.
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(closedByServer(heads[i], 5000)) << i;
  sendAll(newcomer, "GET /newcomer HTTP/1.1\r\n\r\n");
  std::string r = readResponse(newcomer);
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(r), "GET|/newcomer|||");
  closeFd(newcomer);
  for (int fd : heads) closeFd(fd);
}

// Connections that proved their client are never displaced for a newcomer,
// however many bare ones arrive; with every place proven the newcomer is
// turned away.
TEST(HttpServer, AFullTableNeverDisplacesAProvenConnection) {
  Fixture f([](const HttpServer::Request& r) {
    HttpServer::Response resp;
    resp.proven = r.header("x-proof") == "yes";
    if (!resp.proven) resp.status = 401;
    if (r.path == "/s" && resp.proven) resp.onOpen = [](HttpServer::WsSessionPtr) {};
    return resp;
  });
  std::vector<int> proven;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(f.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sendAll(fd, wsHandshake("X-Proof: yes\r\n"));
    std::string r = readResponse(fd);
    ASSERT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
    proven.push_back(fd);
  }
  // Bare clients fill the table, each answered 401, then bursts follow.
  std::vector<int> bare;
  auto ask = [&](int fd, const char* proof) {
    sendAll(fd, std::string("GET /x HTTP/1.1\r\nHost: a\r\n") + proof + "\r\n");
    std::string r = readResponse(fd);
    return r.substr(0, r.find("\r\n"));
  };
  for (size_t i = proven.size(); i < HttpServer::kMaxConnections; ++i) {
    bare.push_back(connectLoopback(f.port));
    EXPECT_EQ(ask(bare.back(), ""), "HTTP/1.1 401 Unauthorized");
  }
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < 40; ++i) bare.push_back(connectLoopback(f.port));
    EXPECT_EQ(ask(bare.back(), ""), "HTTP/1.1 401 Unauthorized") << "the newest gets its answer";
  }
  for (int fd : proven) EXPECT_FALSE(closedByServer(fd)) << "a proven stream was displaced";
  for (int fd : bare) closeFd(fd);
  bare.clear();
  // Every place proven: the newcomer is refused, the proven stay.
  test::LogCapture log;
  for (size_t i = proven.size(); i < HttpServer::kMaxConnections; ++i) {
    proven.push_back(connectLoopback(f.port));
    ASSERT_EQ(ask(proven.back(), "X-Proof: yes\r\n"), "HTTP/1.1 200 OK") << i;
  }
  int late = connectLoopback(f.port);
  EXPECT_TRUE(closedByServer(late, 5000));
  EXPECT_TRUE(log.has("concurrent connection limit 32 reached, rejecting new connection"));
  for (int fd : proven) EXPECT_FALSE(closedByServer(fd));
  closeFd(late);
  for (int fd : proven) closeFd(fd);
}

}  // namespace
}  // namespace quor::control
