#include "inbound/divert/divert_inbound.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/config_diagnostics.h"
#include "support/live_net.h"

namespace quor {
namespace {

// Flows by key text, as a diverter's tables would hold them.
struct FakeDiverter : PacketDiverter {
  std::map<std::string, DivertFlow> tcp, udp;
  DivertConfig started;
  int starts = 0, stops = 0;
  bool isRunning = false;
  Error start(const DivertConfig& c) override {
    if (isRunning) return Error::Closed;
    started = c;
    ++starts;
    isRunning = true;
    return Error::Ok;
  }
  void stop() override {
    if (isRunning) ++stops;
    isRunning = false;
  }
  uint16_t tcpRedirectPort() const override { return started.tcpPort; }
  uint16_t udpRedirectPort() const override { return started.udpPort; }
  static std::optional<DivertFlow> find(std::map<std::string, DivertFlow>& m, const Endpoint& k) {
    auto it = m.find(k.toString());
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::optional<DivertFlow> lookupTcpFlow(const Endpoint& k) override { return find(tcp, k); }
  std::optional<DivertFlow> lookupUdpFlow(const Endpoint& k) override { return find(udp, k); }
  // Who was asked about to be decided again.
  std::vector<std::string> redecided;
  bool redecideUdpFlow(const Endpoint& src, const Endpoint& dst, RedecideDone) override {
    redecided.push_back(src.toString() + ">" + dst.toString());
    return false;
  }
  DivertStats stats() const override { return {}; }
  bool running() const override { return isRunning; }
};

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

int udpOn(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

class DivertInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "transparent sockets need CAP_NET_ADMIN";
  }
  std::unique_ptr<EventLoop> loop = createEventLoop();
  FakeDiverter diverter;
  ConfigDiagnostics quiet;
};

TEST_F(DivertInboundTest, StartsTheDiverterWithTheBoundPorts) {
  DivertInbound in(*loop, diverter, "divert-in");
  DivertConfig c;
  c.udp = false;
  ASSERT_EQ(in.start(c, nullptr), Error::Ok);
  EXPECT_NE(diverter.started.tcpPort, 0);  // port 0: the system chose one
  EXPECT_EQ(diverter.started.tcpPort, in.tcpPort());
  EXPECT_EQ(diverter.started.udpPort, 0);  // no UDP socket without udp
  EXPECT_EQ(in.udpPort(), 0);
  EXPECT_EQ(in.start(c, nullptr), Error::Closed);
  EXPECT_EQ(diverter.starts, 1);
  in.sendUdpReply(Endpoint::fromIp("127.0.0.1", 1, false), Endpoint::fromIp("127.0.0.1", 2, false), {});
  in.stop();
  in.stop();
  EXPECT_EQ(diverter.stops, 1);
}

TEST_F(DivertInboundTest, HandsKnownConnectionsOverAndDropsOthers) {
  DivertInbound in(*loop, diverter, "divert-in");
  std::vector<std::pair<Endpoint, std::string>> got;
  DivertConfig c;
  c.udp = false;
  ASSERT_EQ(in.start(c,
                     [&](const Endpoint& dst, StreamPtr, const Endpoint& src, const ProcessInfo& p) {
                       got.push_back({dst, p.name + "@" + src.toString()});
                     }),
            Error::Ok);
  int known = testing::connectLoopback(in.tcpPort());
  int unknown = testing::connectLoopback(in.tcpPort());
  ASSERT_GE(known, 0);
  // The key is the accepted socket's own address with the client's port.
  DivertFlow f{Endpoint::fromIp("192.0.2.1", 443, false), Endpoint::fromIp("10.0.0.2", 1234, false),
               {7, "curl", "/usr/bin/curl"}};
  diverter.tcp[Endpoint::fromIp("127.0.0.1", localPort(known), false).toString()] = f;
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return !got.empty(); }, 2000));
  testing::runUntil(*loop, [] { return false; }, 100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, f.originalDestination);
  EXPECT_EQ(got[0].second, "curl@10.0.0.2:1234");
  // The unknown one is closed.
  char b;
  pollfd p{unknown, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_EQ(::recv(unknown, &b, 1, 0), 0);
  ::close(known);
  ::close(unknown);
}

TEST_F(DivertInboundTest, DatagramsAndRepliesFromTheAddressTheProgramUsed) {
  DivertInbound in(*loop, diverter, "divert-in");
  std::vector<std::pair<Endpoint, Endpoint>> got;
  in.udpHandler = [&](const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> data, const ProcessInfo&) {
    got.push_back({src, dst});
  };
  DivertConfig c;
  ASSERT_EQ(in.start(c, nullptr), Error::Ok);
  ASSERT_NE(in.udpPort(), 0);
  EXPECT_EQ(diverter.started.udpPort, in.udpPort());
  int app = udpOn("127.0.0.1");
  uint16_t appPort = localPort(app);
  Endpoint appEp = Endpoint::fromIp("127.0.0.1", appPort, false);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(in.udpPort());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Without a flow the datagram is dropped: sent over loopback, it cannot
  // be a diverted one and nothing is looked up for it, however many fresh
  // ports send; the refusal is said once.
  {
    std::vector<int> spray;
    for (int i = 0; i < 50; ++i) {
      spray.push_back(udpOn("127.0.0.1"));
      ::sendto(spray.back(), "q1", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    testing::runUntil(*loop, [] { return false; }, 200);
    for (int fd : spray) ::close(fd);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(diverter.redecided.empty());
    size_t said = 0;
    for (const auto& e : quiet.entries)
      said += e.message.find("sent straight to the redirect port refused: loopback traffic is never diverted") !=
              std::string::npos;
    EXPECT_EQ(said, 1u);
  }
  Endpoint redirect = Endpoint::fromIp("127.0.0.1", in.udpPort(), false);
  diverter.udp[Endpoint::fromIp("127.0.0.1", appPort, false).toString()] = {redirect, appEp, {}};
  ::sendto(app, "q2", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return !got.empty(); }, 2000));
  EXPECT_EQ(got[0].first, appEp);
  EXPECT_EQ(got[0].second, redirect);  // the datagram's own original destination

  // A reply leaves from the address named, when a flow for it exists.
  diverter.udp[Endpoint::fromIp("127.0.0.9", appPort, false).toString()] = {
      Endpoint::fromIp("127.0.0.9", 53, false), appEp, {}};
  in.sendUdpReply(appEp, Endpoint::fromIp("127.0.0.8", 53, false), {reinterpret_cast<const uint8_t*>("no"), 2});
  in.sendUdpReply(appEp, Endpoint::fromIp("127.0.0.9", 53, false), {reinterpret_cast<const uint8_t*>("ok"), 2});
  pollfd p{app, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char buf[8];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(app, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
  char ip[32];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  EXPECT_EQ(std::string(ip), "127.0.0.9");
  EXPECT_EQ(ntohs(from.sin_port), 53);
  ::close(app);
}

// A chosen program may open thousands of sockets at once, each sending one
// datagram: all of them wait in the redirect socket's queue until the loop
// reads, and none may be lost there.
TEST_F(DivertInboundTest, ABurstQueuedBeforeTheLoopReadsArrivesWhole) {
  DivertInbound in(*loop, diverter, "divert-in");
  size_t got = 0;
  in.udpHandler = [&](const Endpoint&, const Endpoint&, std::span<const uint8_t>, const ProcessInfo&) { ++got; };
  DivertConfig c;
  ASSERT_EQ(in.start(c, nullptr), Error::Ok);
  int app = udpOn("127.0.0.1");
  Endpoint appEp = Endpoint::fromIp("127.0.0.1", localPort(app), false);
  Endpoint redirect = Endpoint::fromIp("127.0.0.1", in.udpPort(), false);
  diverter.udp[appEp.toString()] = {redirect, appEp, {}};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(in.udpPort());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  constexpr size_t kBurst = 4000;
  char payload[64] = "burst";
  for (size_t i = 0; i < kBurst; ++i)
    ASSERT_EQ(::sendto(app, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(sizeof payload));
  testing::runUntil(*loop, [&] { return got == kBurst; }, 5000);
  EXPECT_EQ(got, kBurst);
  ::close(app);
}

// A program that closed its socket leaves its port free, and another socket
// (quor's own for the next flow, then taking the reply for the server's and
// sending it on, round and round) may take it: replies go only to the
// program's own socket.
TEST_F(DivertInboundTest, RepliesReachOnlyTheProgramsOwnSocket) {
  DivertInbound in(*loop, diverter, "divert-in");
  DivertConfig c;
  ASSERT_EQ(in.start(c, nullptr), Error::Ok);
  auto inode = [](int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
  };
  int app = udpOn("127.0.0.1");
  uint16_t port = localPort(app);
  Endpoint appEp = Endpoint::fromIp("127.0.0.1", port, false);
  Endpoint server = Endpoint::fromIp("127.0.0.9", 53, false);
  ProcessInfo owner{42, "dig", "/usr/bin/dig", inode(app)};
  diverter.udp[Endpoint::fromIp("127.0.0.9", port, false).toString()] = {server, appEp, owner};
  auto delivered = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 300) != 1) return std::string();
    char buf[8];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  };
  in.sendUdpReply(appEp, server, {reinterpret_cast<const uint8_t*>("r1"), 2});
  EXPECT_EQ(delivered(app), "r1");
  ::close(app);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int taker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ConfigDiagnostics diag;
  // The kernel's news that the program's socket ended refuses at once,
  // whatever the last check found.
  DivertFlow& flow = diverter.udp[Endpoint::fromIp("127.0.0.9", port, false).toString()];
  flow.socketEnded = true;
  in.sendUdpReply(appEp, server, {reinterpret_cast<const uint8_t*>("r2"), 2});
  EXPECT_EQ(delivered(taker), "") << "sent on by the check of the first reply";
  // Without that news: the check of the first reply is a second old, and
  // made again now.
  flow.socketEnded = false;
  testing::runUntil(*loop, [] { return false; }, 1100);
  in.sendUdpReply(appEp, server, {reinterpret_cast<const uint8_t*>("r3"), 2});
  EXPECT_EQ(delivered(taker), "");
  size_t said = 0;
  for (const auto& e : diag.entries) said += e.message.find("the program's socket has closed") != std::string::npos;
  EXPECT_EQ(said, 1u) << "one line, the next held back";
  ::close(taker);
}

}  // namespace
}  // namespace quor
