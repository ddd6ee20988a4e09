#include "inbound/shadowsocks/ss_inbound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "core/blake3.h"
#include "core/wall_clock.h"
#include "core/ss_udp_body.h"
#include "inbound/ss_test_client.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/peer_process.h"

namespace quor {
namespace {

using test::bytesOf;
using test::textOf;

// A peer program run for one test, stopped by its own pid.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

uint16_t freeTcpPort() {
  uint16_t port = 0;
  ::close(testing::listenLoopback(port));
  return port;
}

bool waitForTcp(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = testing::connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Stands in for the dispatcher: takes each handed-over stream, waits for a
// request (an HTTP header end, or any bytes), answers, half-closes and drops
// the stream at the client's end.
class StubTarget {
 public:
  StubTarget(EventLoop& loop, bool http, std::string response)
      : loop_(loop), http_(http), response_(std::move(response)) {}
  ~StubTarget() {
    for (auto& c : conns_) loop_.unwatch(c->s->pollHandle());
  }

  void accept(const Endpoint& target, StreamPtr s, std::string_view inbound, std::vector<uint8_t> preface) {
    {
      std::lock_guard<std::mutex> g(mu_);
      targets_.push_back(target.toString());
      prefaces_.push_back(textOf(preface));
      inbound_ = std::string(inbound);
    }
    auto c = std::make_unique<Conn>();
    c->s = std::move(s);
    c->in = textOf(preface);
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    loop_.watch(raw->s->pollHandle(), Event::Readable, [this, raw](Socket, uint32_t) { progress(raw); });
    progress(raw);
  }

  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> g(mu_);
    return targets_;
  }
  std::vector<std::string> prefaces() {
    std::lock_guard<std::mutex> g(mu_);
    return prefaces_;
  }
  std::string inbound() {
    std::lock_guard<std::mutex> g(mu_);
    return inbound_;
  }

 private:
  struct Conn {
    StreamPtr s;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool answered = false;
    bool shut = false;
  };

  void progress(Conn* c) {
    char buf[16384];
    bool eof = false;
    while (true) {
      IoResult r = c->s->read(buf, sizeof buf);
      if (r.error == Error::Ok) {
        c->in.append(buf, r.bytes);
        continue;
      }
      eof = r.error != Error::Again;
      break;
    }
    if (!c->answered && (http_ ? c->in.find("\r\n\r\n") != std::string::npos : !c->in.empty())) {
      c->answered = true;
      c->out = http_ ? response_ : response_ + c->in;
    }
    while (c->sent < c->out.size()) {
      IoResult r = c->s->write(c->out.data() + c->sent, c->out.size() - c->sent);
      if (r.error != Error::Ok) break;
      c->sent += r.bytes;
    }
    bool drained = c->answered && c->sent == c->out.size() && c->s->flush() == Error::Ok;
    if (drained && !c->shut) c->shut = c->s->shutdownWrite() == Error::Ok;
    if (eof && (drained || !c->answered)) {
      loop_.unwatch(c->s->pollHandle());
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->get() == c) {
          conns_.erase(it);
          return;
        }
      }
      return;
    }
    uint32_t ev = Event::Readable;
    if (c->sent < c->out.size() || (c->s->pending() & Event::Writable) || (drained && !c->shut)) ev |= Event::Writable;
    loop_.modify(c->s->pollHandle(), ev);
  }

  EventLoop& loop_;
  bool http_;
  std::string response_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::string> prefaces_;
  std::string inbound_;
};

struct Server {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::unique_ptr<SsInbound> inbound;
  std::unique_ptr<StubTarget> stub;
  std::unique_ptr<testing::LoopThread> thread;
  std::mutex mu;
  std::vector<std::string> udpSeen;

  Server(const std::string& method, const std::string& password, bool http, std::string response) {
    SsMethod m;
    std::vector<uint8_t> key;
    EXPECT_TRUE(test::methodAndKey({method, password}, m, key));
    inbound = std::make_unique<SsInbound>(*loop, "127.0.0.1", 0, "ss-in", m, key);
    stub = std::make_unique<StubTarget>(*loop, http, std::move(response));
    inbound->setUdpSink([this](const Endpoint& client, const Endpoint& target, std::span<const uint8_t> payload) {
      std::string p(payload.begin(), payload.end());
      {
        std::lock_guard<std::mutex> g(mu);
        udpSeen.push_back(target.toString() + " " + p);
      }
      std::string reply = "pong:" + p;
      inbound->sendUdpReply(client, Endpoint::fromIp("10.9.8.7", 53, false),
                            {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    });
    Error e = inbound->start(true, [this](const Endpoint& t, StreamPtr s, std::string_view name,
                                          Inbound::Completion, std::vector<uint8_t> preface) {
      stub->accept(t, std::move(s), name, std::move(preface));
    });
    EXPECT_EQ(e, Error::Ok);
    EXPECT_NE(inbound->port(), 0);
    thread = std::make_unique<testing::LoopThread>(*loop);
  }
  ~Server() {
    thread->call([this] {
      inbound.reset();
      stub.reset();
    });
    thread->stop();
  }
  std::vector<std::string> udp() {
    std::lock_guard<std::mutex> g(mu);
    return udpSeen;
  }
};

const std::string kPeer = std::string(QUOR_SOURCE_DIR) + "/tests/support/ss2022_peer.py";

std::string peerCommand(const std::string& mode, const std::string& method, const std::string& psk, uint16_t port,
                        const std::string& target, const std::string& arg, const std::string& env = "") {
  return env + " python3 " + kPeer + " " + mode + " " + method + " " + psk + " 127.0.0.1 " + std::to_string(port) +
         " " + target + " " + arg + " 2>&1";
}

std::vector<test::SsMethodCase> methods2022() {
  std::vector<test::SsMethodCase> out;
  for (auto& c : test::allSsMethods())
    if (c.name.rfind("2022-", 0) == 0) out.push_back(c);
  return out;
}

// TCP and UDP of every 2022 method against the independent client.
TEST(SsInbound2022, IndependentPeerTcpAndUdp) {
  if (!test::haveTool("b3sum") || !test::haveTool("python3")) GTEST_SKIP() << "b3sum/python3 missing";
  test::TempDir dir;
  std::ofstream(dir.file("payload")) << "hello from the peer";
  for (const auto& m : methods2022()) {
    SCOPED_TRACE(m.name);
    Server srv(m.name, m.password, false, "echo:");
    int st = -1;
    std::string out = test::commandOutput(
        peerCommand("tcp", m.name, m.password, srv.inbound->port(), "web.test 8080", dir.file("payload")), &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "echo:hello from the peer");
    EXPECT_EQ(srv.stub->targets(), std::vector<std::string>{"web.test:8080"});
    EXPECT_EQ(srv.stub->prefaces(), std::vector<std::string>{"hello from the peer"});
    EXPECT_EQ(srv.stub->inbound(), "ss-in");

    out = test::commandOutput(
        peerCommand("udp", m.name, m.password, srv.inbound->port(), "10.9.8.7 53", test::hexOf(bytesOf("q1"))), &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "packet_id=0 from=10.9.8.7:53 payload=" + test::hexOf(bytesOf("pong:q1")) + "\n");
    EXPECT_EQ(srv.udp(), std::vector<std::string>{"10.9.8.7:53 q1"});
  }
}

// A captured connection played back is closed without reaching the target;
// a request outside the 30 s window is refused the same way. The server's
// clock stands still, so the window's edges are exact.
std::atomic<uint64_t> frozenSeconds{0};

TEST(SsInbound2022, ReplayAndStaleRequestsRefused) {
  if (!test::haveTool("b3sum") || !test::haveTool("python3")) GTEST_SKIP() << "b3sum/python3 missing";
  test::TempDir dir;
  std::ofstream(dir.file("payload")) << "once";
  auto m = methods2022()[1];
  frozenSeconds = unixSeconds();
  setUnixSecondsForTest([] { return frozenSeconds.load(); });
  const std::string now = std::to_string(frozenSeconds.load());
  {
    Server srv(m.name, m.password, false, "ok:");
    auto tcp = [&](const std::string& env, int* st = nullptr) {
      return test::commandOutput(
          peerCommand("tcp", m.name, m.password, srv.inbound->port(), "web.test 80", dir.file("payload"), env), st);
    };
    auto udp = [&](const std::string& env, int* st) {
      return test::commandOutput(
          peerCommand("udp", m.name, m.password, srv.inbound->port(), "10.9.8.7 53", "00", env), st);
    };
    EXPECT_EQ(tcp("SS_TS=" + now + " SS_SEND_TWICE=1"),
              "round1:" + test::hexOf(bytesOf("ok:once")) + "\nround2:closed\n");
    EXPECT_EQ(srv.stub->targets().size(), 1u);

    int st = 0;
    tcp("SS_TS=" + now + " SS_TS_OFFSET=31", &st);
    EXPECT_EQ(st, 3);
    EXPECT_EQ(srv.stub->targets().size(), 1u);
    EXPECT_EQ(tcp("SS_TS=" + now + " SS_TS_OFFSET=30", &st), "ok:once");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(srv.stub->targets().size(), 2u);

    udp("SS_TS=" + now + " SS_TS_OFFSET=-31 SS_UDP_TIMEOUT=1", &st);
    EXPECT_EQ(st, 3);
    EXPECT_TRUE(srv.udp().empty());
    udp("SS_TS=" + now + " SS_TS_OFFSET=-30", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(srv.udp().size(), 1u);
  }
  setUnixSecondsForTest(nullptr);
}

// shadowsocks-libev as the client: curl through ss-local's SOCKS5 port, and
// UDP through ss-tunnel, for every legacy method both sides support.
TEST(SsInboundLegacy, ShadowsocksLibevPeer) {
  if (!test::haveTool("ss-local") || !test::haveTool("ss-tunnel") || !test::haveTool("curl")) {
    GTEST_SKIP() << "shadowsocks-libev/curl missing";
  }
  std::string body(200000, 0);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 7));
  std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  test::TempDir dir;
  for (const char* method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    Server srv(method, "legacy-secret", true, response);
    std::string port = std::to_string(srv.inbound->port());
    uint16_t socksPort = freeTcpPort();
    Child local({"ss-local", "-s", "127.0.0.1", "-p", port, "-l", std::to_string(socksPort), "-b", "127.0.0.1", "-k",
                 "legacy-secret", "-m", method});
    ASSERT_TRUE(waitForTcp(socksPort));
    int st = -1;
    std::string got = test::commandOutput("curl -s --max-time 10 --socks5-hostname 127.0.0.1:" +
                                              std::to_string(socksPort) + " http://files.test:8000/blob",
                                          &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == body) << "got " << got.size() << " bytes";
    EXPECT_EQ(srv.stub->targets(), std::vector<std::string>{"files.test:8000"});

    uint16_t tunnelPort = test::freeLoopbackUdpPort();
    Child tunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", port, "-l", std::to_string(tunnelPort), "-b", "127.0.0.1",
                  "-k", "legacy-secret", "-m", method, "-U", "-L", "10.9.8.7:53"});
    std::string reply;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(tunnelPort);
    for (int i = 0; i < 50 && reply.empty(); ++i) {  // until ss-tunnel is up
      ::sendto(fd, "dns?", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(reply, "pong:dns?");
    ASSERT_FALSE(srv.udp().empty());
    EXPECT_EQ(srv.udp()[0], "10.9.8.7:53 dns?");
  }
}

// A wrong password never reaches the target.
TEST(SsInboundLegacy, WrongPasswordClosesClient) {
  Server srv("aes-256-gcm", "right", false, "x");
  SsMethod m;
  std::vector<uint8_t> key;
  ASSERT_TRUE(test::methodAndKey({"aes-256-gcm", "wrong"}, m, key));
  test::SsTestClient client(m, key);
  int fd = testing::connectLoopback(srv.inbound->port());
  std::vector<uint8_t> req = client.request(Endpoint::fromHost("web.test", 80), bytesOf("GET /"));
  ASSERT_TRUE(testing::sendAll(fd, textOf(req)));
  EXPECT_EQ(testing::recvAll(fd), "");  // closed without a byte
  ::close(fd);
  EXPECT_TRUE(srv.stub->targets().empty());
}

TEST(SsInboundLegacy, HalfSentRequestsEndAtTheDeadlineAndBadHostsAreRefused) {
  Server srv("aes-256-gcm", "right", false, "x");
  srv.thread->call([&] { srv.inbound->handshakeDeadlineMs = 300; });
  SsMethod m;
  std::vector<uint8_t> key;
  ASSERT_TRUE(test::methodAndKey({"aes-256-gcm", "right"}, m, key));
  test::SsTestClient client(m, key);
  std::string req = textOf(client.request(Endpoint::fromHost("web.test", 80), bytesOf("GET /")));
  int half = testing::connectLoopback(srv.inbound->port());
  ASSERT_TRUE(testing::sendAll(half, req.substr(0, 40)));  // the salt and part of the header
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::recvAll(half), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "held past the deadline";
  ::close(half);

  test::SsTestClient forger(m, key);
  std::string bad = textOf(forger.request(Endpoint::fromHost("a.test\r\n[TCP] forged", 80), bytesOf("GET /")));
  int fd = testing::connectLoopback(srv.inbound->port());
  ASSERT_TRUE(testing::sendAll(fd, bad));
  EXPECT_EQ(testing::recvAll(fd), "");
  ::close(fd);
  EXPECT_TRUE(srv.stub->targets().empty());
}

TEST(SsInboundStart, FixedPortWithTakenUdpTwinFails) {
  auto loop = createEventLoop();
  uint16_t port = 0;
  int tcp = testing::listenLoopback(port);
  ::close(tcp);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  SsMethod m;
  std::vector<uint8_t> key;
  ASSERT_TRUE(test::methodAndKey({"aes-128-gcm", "p"}, m, key));
  {
    SsInbound in(*loop, "127.0.0.1", port, "ss-in", m, key);
    EXPECT_EQ(in.start(true, {}), Error::Io);
    EXPECT_FALSE(in.running());
    EXPECT_EQ(in.port(), port);
  }
  // Nothing stayed open: the TCP port is free again; without UDP it starts.
  SsInbound tcpOnly(*loop, "127.0.0.1", port, "ss-in", m, key);
  EXPECT_EQ(tcpOnly.start(false, {}), Error::Ok);
  EXPECT_EQ(tcpOnly.port(), port);
  ::close(udp);

  SsInbound bad(*loop, "not-an-ip", 0, "ss-in", m, key);
  EXPECT_EQ(bad.start(false, {}), Error::Config);
}

// ---- UDP packet handling, driven directly ----

struct UdpFixture {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  SsMethod m;
  std::vector<uint8_t> key;
  std::unique_ptr<SsInbound> in;

  explicit UdpFixture(const std::string& name) {
    for (auto& c : test::allSsMethods()) {
      if (c.name == name) {
        EXPECT_TRUE(test::methodAndKey(c, m, key));
      }
    }
    in = std::make_unique<SsInbound>(*loop, "127.0.0.1", 0, "ss-in", m, key);
  }

  // A client packet of the 2022 AES layout.
  std::vector<uint8_t> aesPacket(uint64_t sid, uint64_t pid, int64_t tsOffset, const std::string& payload) {
    std::vector<uint8_t> header;
    ss::appendU64BE(header, sid);
    ss::appendU64BE(header, pid);
    std::vector<uint8_t> body{0};
    ss::appendU64BE(body, static_cast<uint64_t>(static_cast<int64_t>(unixSeconds()) + tsOffset));
    body.push_back(0);
    body.push_back(0);
    writeSocksAddr(body, Endpoint::fromIp("10.0.0.1", 53, false));
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> packet(16);
    ss::aesEncryptBlock(key, header.data(), packet.data());
    auto c = SsInbound::udpSessionCipher(m, key, sid);
    c->sealWithNonce({header.data() + 4, 12}, body, {}, packet);
    return packet;
  }

  bool open(const std::vector<uint8_t>& p, const Endpoint& client, std::string* payload = nullptr) {
    Endpoint target;
    std::vector<uint8_t> out;
    bool ok = in->openUdpPacket(p, client, target, out);
    if (payload) *payload = textOf(out);
    return ok;
  }

  // The server session id and packet id of a sealed reply.
  std::pair<uint64_t, uint64_t> replyIds(const Endpoint& client) {
    std::vector<uint8_t> packet;
    EXPECT_TRUE(in->sealUdpReply(client, Endpoint::fromIp("10.0.0.1", 53, false), bytesOf("r"), packet));
    uint8_t h[16];
    ss::aesDecryptBlock(key, packet.data(), h);
    return {ss::readU64BE(h), ss::readU64BE(h + 8)};
  }
};

const Endpoint kClient = Endpoint::fromIp("127.0.0.1", 40000, false);

TEST(SsInboundUdp, PacketIdWindow) {
  UdpFixture f("2022-blake3-aes-128-gcm");
  EXPECT_TRUE(f.open(f.aesPacket(7, 100, 0, "a"), kClient));
  EXPECT_FALSE(f.open(f.aesPacket(7, 100, 0, "a"), kClient));  // the same id again
  EXPECT_FALSE(f.open(f.aesPacket(7, 36, 0, "b"), kClient));   // 64 below: too old
  EXPECT_TRUE(f.open(f.aesPacket(7, 37, 0, "b"), kClient));
  EXPECT_FALSE(f.open(f.aesPacket(7, 37, 0, "b"), kClient));

  PacketIdWindow w;
  EXPECT_TRUE(w.accept(100));
  EXPECT_FALSE(w.accept(36));
  EXPECT_TRUE(w.accept(37));
  EXPECT_FALSE(w.accept(37));
  EXPECT_TRUE(w.accept(200));  // a jump of 100 forgets the old ids
  EXPECT_FALSE(w.accept(100));
  EXPECT_TRUE(w.accept(199));
}

TEST(SsInboundUdp, TimestampWindow2022) {
  for (auto [offset, want] : std::vector<std::pair<int64_t, bool>>{{30, true}, {-30, true}, {31, false}, {-31, false}}) {
    SCOPED_TRACE(offset);
    for (int attempt = 0; attempt < 5; ++attempt) {
      UdpFixture f("2022-blake3-aes-256-gcm");
      uint64_t before = unixSeconds();
      bool got = f.open(f.aesPacket(1, 0, offset, "x"), kClient);
      if (unixSeconds() != before) continue;
      EXPECT_EQ(got, want);
      break;
    }
  }
}

TEST(SsInboundUdp, NewClientSessionRestartsReplies) {
  UdpFixture f("2022-blake3-aes-128-gcm");
  ASSERT_TRUE(f.open(f.aesPacket(1, 0, 0, "a"), kClient));
  auto [server1, id0] = f.replyIds(kClient);
  auto [server1b, id1] = f.replyIds(kClient);
  EXPECT_EQ(server1, server1b);
  EXPECT_EQ(id0, 0u);
  EXPECT_EQ(id1, 1u);
  ASSERT_TRUE(f.open(f.aesPacket(2, 0, 0, "b"), kClient));
  auto [server2, id] = f.replyIds(kClient);
  EXPECT_NE(server2, server1);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(f.in->udpSessionCount(), 1u);
}

TEST(SsInboundUdp, FullTableEvictsOldestSession) {
  UdpFixture f("2022-blake3-aes-128-gcm");
  auto client = [](int i) { return Endpoint::fromIp("127.0.0.1", static_cast<uint16_t>(10000 + i), false); };
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(f.open(f.aesPacket(i + 1, 0, 0, "a"), client(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  for (int i = 1; i < 1024; ++i) ASSERT_TRUE(f.open(f.aesPacket(i + 1, 1, 0, "b"), client(i)));
  ASSERT_TRUE(f.open(f.aesPacket(5000, 0, 0, "c"), client(2000)));
  EXPECT_EQ(f.in->udpSessionCount(), 1024u);
  EXPECT_EQ(f.in->udpSession(client(0)), nullptr);
  EXPECT_NE(f.in->udpSession(client(1)), nullptr);
  std::vector<uint8_t> packet;
  EXPECT_FALSE(f.in->sealUdpReply(client(0), kClient, bytesOf("late"), packet));
}

TEST(SsInboundUdp, LegacyPackets) {
  UdpFixture f("chacha20-ietf-poly1305");
  // A reply needs no session; its own salt opens it back as a client packet.
  std::vector<uint8_t> packet;
  ASSERT_TRUE(f.in->sealUdpReply(kClient, Endpoint::fromHost("name.test", 5353), bytesOf("answer"), packet));
  Endpoint target;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(f.in->openUdpPacket(packet, kClient, target, payload));
  EXPECT_EQ(target.toString(), "name.test:5353");
  EXPECT_EQ(textOf(payload), "answer");
  EXPECT_EQ(f.in->udpSessionCount(), 0u);

  // Exactly salt + tag: an empty plaintext has no address.
  std::vector<uint8_t> salt(f.m.saltLength, 3);
  std::vector<uint8_t> sub(f.m.keyLength);
  f.m.sessionSubkey(f.key, salt, sub);
  auto c = AeadCipher::create(f.m.kind, sub);
  std::vector<uint8_t> empty = salt;
  std::vector<uint8_t> zero(c->nonceLength(), 0);
  ASSERT_TRUE(c->sealWithNonce(zero, {}, {}, empty));
  EXPECT_EQ(empty.size(), f.m.saltLength + 16);
  EXPECT_FALSE(f.in->openUdpPacket(empty, kClient, target, payload));
  packet.back() ^= 1;
  EXPECT_FALSE(f.in->openUdpPacket(packet, kClient, target, payload));
}

}  // namespace
}  // namespace quor
