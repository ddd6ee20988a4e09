#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/log.h"
#include "core/socket_setup.h"
#include "core/tcp_listener.h"
#include "core/tcp_stream.h"

namespace quor {
namespace {

// A blocking client connected to 127.0.0.1:port.
int connectTo(uint16_t port, const char* ip = "127.0.0.1") {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int intOpt(int s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(s, level, name, &v, &len);
  return v;
}

class TcpTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> loop = createEventLoop();

  ListenerPtr open(const char* host, uint16_t port = 0) {
    auto r = TcpListener::open(*loop, host, port);
    return r.hasValue() ? r.take() : nullptr;
  }
  // Accepts one connection through the loop.
  StreamPtr acceptOne(Listener& l) {
    StreamPtr got;
    l.start([&](StreamPtr s) {
      got = std::move(s);
      loop->stop();
    });
    loop->addTimer(2000, [&] { loop->stop(); });
    loop->run();
    return got;
  }
};

TEST_F(TcpTest, PortZeroReportsTheChosenPortInTheInfoLine) {
  std::vector<std::string> lines;
  std::mutex mu;
  setLogTap([&](LogLevel, std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(line);
  });
  auto l = open("127.0.0.1");
  setLogTap({});
  ASSERT_TRUE(l);
  EXPECT_NE(l->port(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" listen tcp 127.0.0.1:" + std::to_string(l->port())), std::string::npos) << lines[0];
}

TEST_F(TcpTest, ListenerConflictsAndBadHosts) {
  auto first = open("127.0.0.1");
  ASSERT_TRUE(first);
  uint16_t port = first->port();
  {
    ConfigDiagnostics diag;
    auto r = TcpListener::open(*loop, "127.0.0.1", port);
    EXPECT_EQ(r.error(), Error::Io);
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_EQ(diag.entries[0].level, LogLevel::Error);
    EXPECT_EQ(diag.entries[0].message,
              "port 127.0.0.1:" + std::to_string(port) +
                  " is already in use (another quor still running? or another program holds this port); use a "
                  "different port or stop it first");
  }
  // Other names are not resolved; every refusal says why in words.
  struct Bad {
    const char* host;
    Error error;
    std::string reason;
  } bad[] = {
      {"example.com", Error::Config,
       "listen address 'example.com' is not an IP address (write an IPv4 address, an IPv6 address in brackets, or "
       "localhost)"},
      {"", Error::Config,
       "listen address '' is not an IP address (write an IPv4 address, an IPv6 address in brackets, or localhost)"},
      {"[127.0.0.1]", Error::Config,
       "listen address '[127.0.0.1]' is not an IP address (write an IPv4 address, an IPv6 address in brackets, or "
       "localhost)"},
      {"192.0.2.77", Error::Io, "192.0.2.77 is not an address of this machine"},
  };
  for (const auto& c : bad) {
    ConfigDiagnostics diag;
    std::string why;
    EXPECT_EQ(TcpListener::open(*loop, c.host, 0, &why).error(), c.error) << c.host;
    EXPECT_EQ(why, c.reason);
    EXPECT_TRUE(diag.entries.empty()) << "a caller that takes the reason gets no log line";
    EXPECT_EQ(TcpListener::open(*loop, c.host, 0).error(), c.error);
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_EQ(diag.entries[0].message, c.reason);
  }
}

TEST_F(TcpTest, LocalhostAndBracketedIPv6AreListenAddresses) {
  struct Case {
    const char* host;
    const char* connectIp;
    int family;
  } cases[] = {{"localhost", "127.0.0.1", AF_INET}, {"[::1]", "::1", AF_INET6}, {"::1", "::1", AF_INET6}};
  for (const auto& c : cases) {
    auto l = open(c.host);
    ASSERT_TRUE(l) << c.host;
    int s = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(l->port());
      inet_pton(AF_INET, c.connectIp, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(l->port());
      inet_pton(AF_INET6, c.connectIp, &a->sin6_addr);
      len = sizeof *a;
    }
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&ss), len), 0) << c.host;
    EXPECT_TRUE(acceptOne(*l)) << c.host;
    close(s);
  }
}

TEST_F(TcpTest, IPv6ListenersCarryIPv6Only) {
  // Without IPV6_V6ONLY the wildcard IPv6 listener would also hold the IPv4 port.
  // Another process may take the IPv4 port in between: a fresh port then. A
  // listener holding both fails every time.
  bool bothBound = false;
  for (int attempt = 0; attempt < 5 && !bothBound; ++attempt) {
    auto v6 = open("::");
    ASSERT_TRUE(v6);
    bothBound = open("0.0.0.0", v6->port()) != nullptr;
  }
  EXPECT_TRUE(bothBound);
}

TEST_F(TcpTest, RestartBindsOverTimeWait) {
  auto l = open("127.0.0.1");
  ASSERT_TRUE(l);
  uint16_t port = l->port();
  int c = connectTo(port);
  ASSERT_GE(c, 0);
  StreamPtr s = acceptOne(*l);
  ASSERT_TRUE(s);
  s.reset();  // we close first: our side of the connection goes to TIME_WAIT
  char b;
  EXPECT_EQ(read(c, &b, 1), 0);
  close(c);
  l.reset();
  auto again = open("127.0.0.1", port);
  EXPECT_TRUE(again);
}

// A burst larger than one turn's share is taken a share per readiness
// report, so the loop serves others in between, and all of it in the end.
TEST_F(TcpTest, BurstIsAcceptedASharePerReportWithOptionsSet) {
  auto l = open("127.0.0.1");
  ASSERT_TRUE(l);
  constexpr int kClients = 2 * TcpListener::kAcceptsPerTurn + 5;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connectTo(l->port()));
  std::vector<StreamPtr> accepted;
  // The count after each turn that accepted: a timer armed by an accept runs
  // at the start of the next turn.
  std::vector<size_t> perTurn;
  bool ticking = false;
  l->start([&](StreamPtr s) {
    int fd = s->socket();
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    accepted.push_back(std::move(s));
    if (ticking) return;
    ticking = true;
    loop->addTimer(0, [&] {
      ticking = false;
      perTurn.push_back(accepted.size());
      if (accepted.size() == static_cast<size_t>(kClients)) loop->stop();
    });
  });
  loop->addTimer(5000, [&] { loop->stop(); });
  loop->run();
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kClients));
  ASSERT_FALSE(perTurn.empty());
  EXPECT_EQ(perTurn[0], static_cast<size_t>(TcpListener::kAcceptsPerTurn));
  EXPECT_GE(perTurn.size(), 3u);
  for (size_t i = 1; i < perTurn.size(); ++i)
    EXPECT_LE(perTurn[i] - perTurn[i - 1], static_cast<size_t>(TcpListener::kAcceptsPerTurn)) << "turn " << i;
  for (int c : clients) close(c);
}

// The stream options are set once on the listening socket; every accepted
// socket, of either family, must still read them all back.
TEST_F(TcpTest, AcceptedSocketsCarryEveryStreamOption) {
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto l = open(host);
    if (!l && std::string(host) == "[::1]") continue;  // no IPv6 loopback here
    ASSERT_TRUE(l);
    int family = std::string(host) == "[::1]" ? AF_INET6 : AF_INET;
    int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t alen = 0;
    ASSERT_TRUE(parseListenAddress(host, l->port(), a, alen));
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), alen), 0);
    StreamPtr s = acceptOne(*l);
    ASSERT_TRUE(s);
    int fd = s->socket();
    struct Want {
      int level, name, value;
      const char* what;
    };
    for (const Want& w : {Want{IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
                          Want{SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
                          Want{IPPROTO_TCP, TCP_KEEPIDLE, 60, "TCP_KEEPIDLE"},
                          Want{IPPROTO_TCP, TCP_KEEPINTVL, 15, "TCP_KEEPINTVL"}})
      EXPECT_EQ(intOpt(fd, w.level, w.name), w.value) << w.what;
    close(c);
  }
}

TEST_F(TcpTest, AcceptedStreamsKnowTheAddressesTheKernelWouldGive) {
  auto sockName = [](int fd, bool peer) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return rc == 0 ? Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&a)) : Endpoint{};
  };
  // A wildcard listener cannot know which of its addresses a client reached.
  struct Case {
    const char* listen;
    const char* reach;
    bool localKnown;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", true}, Case{"[::1]", "[::1]", true},
                        Case{"0.0.0.0", "127.0.0.1", false}}) {
    SCOPED_TRACE(c.listen);
    auto l = open(c.listen);
    if (!l && std::string(c.listen) == "[::1]") continue;  // no IPv6 loopback here
    ASSERT_TRUE(l);
    sockaddr_storage a{};
    socklen_t alen = 0;
    ASSERT_TRUE(parseListenAddress(c.reach, l->port(), a, alen));
    int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), alen), 0);
    StreamPtr s = acceptOne(*l);
    ASSERT_TRUE(s);
    Endpoint peer, local;
    ASSERT_TRUE(s->knownPeer(peer));
    EXPECT_EQ(peer.toString(), sockName(s->socket(), true).toString());
    EXPECT_EQ(peer.toString(), sockName(fd, false).toString());
    EXPECT_EQ(s->knownLocal(local), c.localKnown);
    if (c.localKnown) EXPECT_EQ(local.toString(), sockName(s->socket(), false).toString());
    close(fd);
  }
}

TEST_F(TcpTest, StreamReadWriteEofAndReset) {
  auto l = open("127.0.0.1");
  ASSERT_TRUE(l);
  int c = connectTo(l->port());
  StreamPtr s = acceptOne(*l);
  ASSERT_TRUE(s);
  char buf[16];
  EXPECT_EQ(s->read(buf, sizeof buf).error, Error::Again);
  ASSERT_EQ(write(c, "hello", 5), 5);
  loop->watch(s->socket(), Event::Readable, [&](Socket, uint32_t) { loop->stop(); });
  loop->run();
  IoResult r = s->read(buf, sizeof buf);
  EXPECT_EQ(r.error, Error::Ok);
  EXPECT_EQ(std::string(buf, r.bytes), "hello");
  EXPECT_EQ(s->write("world", 5).bytes, 5u);
  EXPECT_EQ(read(c, buf, sizeof buf), 5);
  // Half-close: the peer reads its end, our reading goes on.
  EXPECT_EQ(s->shutdownWrite(), Error::Ok);
  EXPECT_EQ(read(c, buf, sizeof buf), 0);
  shutdown(c, SHUT_WR);
  loop->run();  // readable again: the peer's end
  EXPECT_EQ(s->read(buf, sizeof buf).error, Error::Eof);
  // A reset peer: writes answer Closed (and never raise SIGPIPE).
  linger lg{1, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(c);
  usleep(20000);
  Error last = Error::Ok;
  for (int i = 0; i < 3 && last == Error::Ok; ++i) last = s->write("x", 1).error;
  EXPECT_EQ(last, Error::Closed);
  loop->unwatch(s->socket());
}

// Makes accept4 on the calling thread fail with EMFILE, as once the process
// has run out of descriptors, while the rest of the process keeps its own:
// the sanitizers open descriptors as they check, and without one they report
// sound code.
bool failAcceptsOnThisThread() {
#if defined(__x86_64__)
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  return false;
#endif
}

TEST_F(TcpTest, AcceptFailurePausesInsteadOfSpinningAndLogsOnce) {
  auto l = open("127.0.0.1");
  ASSERT_TRUE(l);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectTo(l->port()));

  // The loop runs half a second on a thread where every accept fails.
  bool filtered = false;
  int accepted = 0;
  std::vector<ConfigDiagnostics::Entry> logged;
  double used = 0;
  std::thread([&] {
    filtered = failAcceptsOnThisThread();
    if (!filtered) return;
    ConfigDiagnostics diag;
    l->start([&](StreamPtr) { ++accepted; });
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    loop->addTimer(500, [&] { loop->stop(); });
    loop->run();
    getrusage(RUSAGE_THREAD, &after);
    auto cpuMs = [](const rusage& u) {
      return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    used = cpuMs(after) - cpuMs(before);
    logged = diag.entries;
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter here to make accept fail";
  EXPECT_EQ(accepted, 0);
  ASSERT_EQ(logged.size(), 1u);  // once, not per try
  EXPECT_EQ(logged[0].level, LogLevel::Warn);
  EXPECT_NE(logged[0].message.find("pausing accept"), std::string::npos) << logged[0].message;
  EXPECT_NE(logged[0].message.find(std::strerror(EMFILE)), std::string::npos) << logged[0].message;
  EXPECT_LT(used, 250.0) << "the loop spun on the failing accept";

  // Where accept works, the waiting clients are taken after the pause.
  loop->addTimer(5000, [&] { loop->stop(); });
  l->start([&](StreamPtr) {
    if (++accepted == 3) loop->stop();
  });
  loop->run();
  EXPECT_EQ(accepted, 3);
  for (int c : clients) close(c);
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// The kernel tells a peer's reset once, to whichever call comes first: when
// a write took it, the reads after the data must still fail, not end as if
// the peer had closed in order.
TEST_F(TcpTest, AResetTakenByAWriteIsTheReadAfterTheData) {
  auto l = open("127.0.0.1");
  ASSERT_TRUE(l);
  int peer = connectTo(l->port());
  ASSERT_GE(peer, 0);
  StreamPtr s = acceptOne(*l);
  ASSERT_TRUE(s);
  ASSERT_EQ(send(peer, "data", 4, 0), 4);
  linger lg{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(peer);
  for (int i = 0; i < 200; ++i) {  // until the reset has come
    pollfd p{s->socket(), POLLIN, 0};
    if (poll(&p, 1, 10) > 0 && (p.revents & (POLLERR | POLLHUP))) break;
  }
  EXPECT_EQ(s->write("x", 1).error, Error::Closed);
  char buf[16];
  IoResult r = s->read(buf, sizeof buf);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(std::string(buf, r.bytes), "data");
  EXPECT_EQ(s->read(buf, sizeof buf).error, Error::Io);
}

}  // namespace
}  // namespace quor
