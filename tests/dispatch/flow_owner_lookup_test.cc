#include "dispatch/flow_owner_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/monotonic_clock.h"
#include "dispatch/process_lookup.h"

namespace quor {
namespace {

int boundUdp(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A child that holds what this process has open and waits for a byte (or
// the end) on `go`, then execs /bin/sleep 60 when asked to, else ends.
pid_t waitingChild(int& go, bool execSleep) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[1]);
    char c;
    (void)!::read(p[0], &c, 1);
    if (execSleep) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(execSleep ? 127 : 0);
  }
  ::close(p[0]);
  go = p[1];
  return child;
}

bool ownedBySelf(FlowOwnerLookup& owners, uint16_t port, uint64_t now) {
  auto p = owners.lookup(Endpoint::fromIp("127.0.0.1", port, false), {}, true, now);
  return p && p->pid == currentProcessId() && !p->name.empty();
}

// A socket bound after the last read is found, with one more read.
void expectLateSocketFound(FlowOwnerLookup& owners, const uint64_t& reads, uint64_t now) {
  const uint64_t before = reads;
  uint16_t late = 0;
  int fd = boundUdp(late);
  EXPECT_TRUE(ownedBySelf(owners, late, now));
  EXPECT_EQ(reads, before + 1);
  ::close(fd);
}

// A burst of new UDP flows costs one read of the socket table, not one per
// flow; a socket newer than that read makes one more.
TEST(FlowOwnerLookup, OneTableReadServesABurstOfUdpLookups) {
  uint64_t reads = 0;
  FlowOwnerLookup owners([&reads](bool udp, bool v6, std::vector<SocketRow>& rows) {
    ++reads;
    return readSocketTable(udp, v6, rows);
  });
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 300; ++i) {
    uint16_t port = 0;
    fds.push_back(boundUdp(port));
    ports.push_back(port);
  }
  const uint64_t now = monotonicMs();
  size_t found = 0;
  for (uint16_t port : ports) found += ownedBySelf(owners, port, now);
  EXPECT_EQ(found, ports.size());
  EXPECT_EQ(reads, 1u) << "the socket table was read again within one burst";
  expectLateSocketFound(owners, reads, now);

  // Once the read is no longer fresh, a port whose socket has gone is nobody's
  // (after a read of each table: it may have been an IPv6 socket's).
  ::close(fds.front());
  EXPECT_FALSE(
      owners.lookup(Endpoint::fromIp("127.0.0.1", ports.front(), false), {}, true, now + FlowOwnerLookup::kTableFreshMs));
  EXPECT_EQ(reads, 4u);
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
}

// Packets taken from the queue together: their sockets existed before the
// batch began, so one read made in it serves them all, even those whose
// sockets were made after the last read, and a socket closed since costs no
// read of its own; after the batch a new socket is read for again.
TEST(FlowOwnerLookup, OneReadServesABatchAndAClosedSocketCostsNone) {
  uint64_t reads = 0;
  FlowOwnerLookup owners([&reads](bool udp, bool v6, std::vector<SocketRow>& rows) {
    ++reads;
    return readSocketTable(udp, v6, rows);
  });
  uint16_t first = 0;
  int firstFd = boundUdp(first);
  const uint64_t now = monotonicMs();
  ASSERT_TRUE(owners.lookup(Endpoint::fromIp("127.0.0.1", first, false), {}, true, now));
  ASSERT_EQ(reads, 1u);

  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 200; ++i) {
    uint16_t port = 0;
    fds.push_back(boundUdp(port));
    ports.push_back(port);
  }
  // Packets of sockets closed before their verdicts (a program that sent
  // once and quit).
  std::vector<uint16_t> closed;
  for (int i = 0; i < 50; ++i) {
    uint16_t port = 0;
    ::close(boundUdp(port));
    closed.push_back(port);
  }
  owners.beginBatch();
  size_t found = 0, nobody = 0;
  for (size_t i = 0; i < ports.size(); ++i) {
    found += ownedBySelf(owners, ports[i], now);
    if (i < closed.size() && !owners.lookup(Endpoint::fromIp("127.0.0.1", closed[i], false), {}, true, now)) ++nobody;
  }
  owners.endBatch();
  EXPECT_EQ(found, ports.size());
  EXPECT_EQ(nobody, closed.size());
  EXPECT_EQ(reads, 3u) << "a batch read a socket table more than once (the IPv4 one, and the IPv6 one for the "
                          "closed sockets)";
  expectLateSocketFound(owners, reads, now);
  for (int fd : fds) ::close(fd);
  ::close(firstFd);
}

// A socket no process is found to hold is a hidden holder's only if it is
// still open after the search: one that closed meanwhile (a program that
// ended while its descriptors were read) has no owner, or a chosen
// program's flow would pass as a hidden holder's.
TEST(FlowOwnerLookup, ASocketClosedDuringTheHolderSearchHasNoOwner) {
  uint16_t port = 0;
  ::close(boundUdp(port));
  const uint64_t kNobodys = 0xFFFFFFF0u;  // no process holds such a socket
  struct Case {
    int shownReads;  // v4 table reads that still show the socket
    bool batch;
    bool hidden;
  } cases[] = {{2, false, false}, {2, true, false}, {1000, false, true}, {1000, true, true}};
  for (const auto& c : cases) {
    int v4Reads = 0;
    FlowOwnerLookup owners([&](bool udp, bool v6, std::vector<SocketRow>& rows) {
      if (!readSocketTable(udp, v6, rows)) return false;
      if (!v6 && v4Reads++ < c.shownReads) {
        SocketRow r;
        r.local[15] = 1;
        r.local[14] = r.local[13] = 0;
        r.local[12] = 127;
        r.localPort = port;
        r.owner = kNobodys;
        rows.push_back(r);
      }
      return true;
    });
    const Endpoint local = Endpoint::fromIp("127.0.0.1", port, false), peer = Endpoint::fromIp("127.0.0.1", 9, false);
    std::optional<ProcessInfo> p;
    if (c.batch) {
      owners.beginBatch();
      p = owners.lookupMany({{local, peer, true}}, monotonicMs())[0];
      owners.endBatch();
    } else {
      p = owners.lookup(local, peer, true, monotonicMs());
    }
    const std::string what = std::string(c.batch ? "batch" : "one look-up") + (c.hidden ? ", stays open" : ", closed");
    if (c.hidden) {
      ASSERT_TRUE(p) << what;
      EXPECT_EQ(p->pid, 0u) << what;
      EXPECT_EQ(p->socket, kNobodys) << what;
    } else {
      EXPECT_FALSE(p) << what << ": taken for a hidden holder's";
    }
  }
}

// Once a read has shown a large socket table, a batch of a few flows asks
// for each socket instead of reading the whole table again, so a burst's
// batches do not each cost a table that grows with the burst: sockets made
// after the read are found without one, one closed before its batch is
// nobody's, and a socket bound to the wildcard address serves any local
// address.
TEST(FlowOwnerLookup, BatchesOfAFewFlowsAskInsteadOfReadingALargeTable) {
  uint64_t reads = 0;
  FlowOwnerLookup owners([&reads](bool udp, bool v6, std::vector<SocketRow>& rows) {
    ++reads;
    return readSocketTable(udp, v6, rows);
  });
  const Endpoint peer = Endpoint::fromIp("127.0.0.1", 9, false);
  std::vector<int> fds;
  auto open = [&](std::vector<FlowOwnerLookup::Query>& queries, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint16_t port = 0;
      fds.push_back(boundUdp(port));
      queries.push_back({Endpoint::fromIp("127.0.0.1", port, false), peer, true});
    }
  };
  auto foundAll = [&](const std::vector<FlowOwnerLookup::Query>& queries) {
    owners.beginBatch();
    auto many = owners.lookupMany(queries, monotonicMs());
    owners.endBatch();
    size_t found = 0;
    for (const auto& p : many) found += p && p->pid == currentProcessId();
    return many.size() == queries.size() && found == queries.size();
  };
  std::vector<FlowOwnerLookup::Query> first;
  open(first, 300);
  EXPECT_TRUE(foundAll(first));
  ASSERT_EQ(reads, 1u);
  for (int b = 0; b < 5; ++b) {
    std::vector<FlowOwnerLookup::Query> batch;
    open(batch, 10);
    EXPECT_TRUE(foundAll(batch)) << "batch " << b;
  }
  int wild = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(wild, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(wild, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_TRUE(foundAll({{Endpoint::fromIp("127.0.0.2", ntohs(a.sin_port), false), peer, true}}));
  EXPECT_EQ(reads, 1u) << "batches of a few new sockets read the large table again";

  uint16_t gone = 0;
  ::close(boundUdp(gone));
  EXPECT_FALSE(owners.lookupMany({{Endpoint::fromIp("127.0.0.1", gone, false), peer, true}}, monotonicMs())[0]);
  for (int fd : fds) ::close(fd);
  ::close(wild);
}

// A socket of ours (it carries the mark whose packets the diversion leaves
// alone) that took a flow's port after the flow's own socket closed is not
// the flow's: the flow's socket is gone, never "live, holder unseen", which
// would let a chosen program's datagram pass as nobody's.
TEST(FlowOwnerLookup, OurMarkedSocketOnAFlowsPortIsNotItsOwner) {
  constexpr uint32_t kOurs = 0x02000000;
  uint16_t port = 0, other = 0;
  int ours = boundUdp(port);
  if (::setsockopt(ours, SOL_SOCKET, SO_MARK, &kOurs, sizeof kOurs) != 0) {
    ::close(ours);
    GTEST_SKIP() << "marking a socket needs CAP_NET_ADMIN";
  }
  int theirs = boundUdp(other);
  const uint32_t elsewhere = 0x02000001;
  ::setsockopt(theirs, SOL_SOCKET, SO_MARK, &elsewhere, sizeof elsewhere);
  FlowOwnerLookup owners;
  owners.ignoreSocketsMarked(kOurs);
  const Endpoint peer = Endpoint::fromIp("127.0.0.1", 9, false);
  const Endpoint local = Endpoint::fromIp("127.0.0.1", port, false);
  const uint64_t now = monotonicMs();
  // With a peer (one question) and without (the table), in a batch and alone.
  auto many = owners.lookupMany(
      {{local, peer, true}, {local, {}, true}, {Endpoint::fromIp("127.0.0.1", other, false), peer, true}}, now);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_FALSE(many[0]);
  EXPECT_FALSE(many[1]);
  EXPECT_TRUE(many[2] && many[2]->pid == currentProcessId()) << "another mark is no sign of ours";
  EXPECT_FALSE(owners.lookup(local, peer, true, now + 1000));
  ::close(ours);
  ::close(theirs);
}

// A socket that still exists but whose holder is not to be seen (here our
// own, which the look-up ignores, as it cannot read another container's
// descriptors) has an owner without a process; one that has closed has none.
TEST(FlowOwnerLookup, TellsAHiddenHolderFromAClosedSocket) {
  FlowOwnerLookup owners;
  owners.ignoreProcess(currentProcessId());
  uint16_t open = 0, gone = 0;
  int fd = boundUdp(open);
  ::close(boundUdp(gone));
  const uint64_t now = monotonicMs();
  auto hidden = owners.lookup(Endpoint::fromIp("127.0.0.1", open, false), {}, true, now);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->pid, 0u);
  EXPECT_TRUE(hidden->name.empty());
  EXPECT_FALSE(owners.lookup(Endpoint::fromIp("127.0.0.1", gone, false), {}, true, now + 100));
  auto many = owners.lookupMany({{Endpoint::fromIp("127.0.0.1", open, false), {}, true},
                                 {Endpoint::fromIp("127.0.0.1", gone, false), {}, true}},
                                now + 200);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_TRUE(many[0] && many[0]->pid == 0);
  EXPECT_FALSE(many[1]);
  ::close(fd);
}

int dualStackUdp(uint16_t& port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin6_port);
  return fd;
}

// An IPv6 socket that also carries IPv4 (bound to ::, as Go's and Java's
// UDP sockets are, or a TCP connection to a mapped address) sends IPv4
// packets, and the kernel lists it only among the IPv6 sockets: its owner
// is found all the same, one at a time and in a batch.
TEST(FlowOwnerLookup, FindsDualStackSocketsOfIpv4Flows) {
  FlowOwnerLookup owners;
  uint16_t udpPort = 0;
  int udp = dualStackUdp(udpPort);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in l{};
  l.sin_family = AF_INET;
  l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof l;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&l), &len);
  int tcp = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = l.sin_port;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in6 mine{};
  len = sizeof mine;
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&mine), &len);
  const Endpoint udpLocal = Endpoint::fromIp("127.0.0.1", udpPort, false);
  const Endpoint tcpLocal = Endpoint::fromIp("127.0.0.1", ntohs(mine.sin6_port), false);
  const Endpoint tcpRemote = Endpoint::fromIp("127.0.0.1", ntohs(l.sin_port), false);
  const uint64_t now = monotonicMs();
  auto u = owners.lookup(udpLocal, Endpoint::fromIp("10.9.0.1", 53, false), true, now);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pid, currentProcessId());
  auto t = owners.lookup(tcpLocal, tcpRemote, false, now);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pid, currentProcessId());
  auto many = owners.lookupMany({{udpLocal, Endpoint::fromIp("10.9.0.1", 53, false), true}, {tcpLocal, tcpRemote, false}},
                                now + 1000);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_TRUE(many[0] && many[0]->pid == currentProcessId());
  EXPECT_TRUE(many[1] && many[1]->pid == currentProcessId());
  ::close(udp);
  ::close(tcp);
  ::close(listener);
  EXPECT_FALSE(owners.lookup(udpLocal, {}, true, now + 2000)) << "closed: nobody's";
}

// The socket a reply would reach: the one bound to the port, none once it
// has closed, and the next one that takes the port after that.
TEST(FlowOwnerLookup, FindsTheSocketADatagramWouldReach) {
  auto inode = [](int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
  };
  uint8_t lo[16] = {};
  lo[12] = 127;
  lo[15] = 1;
  uint16_t port = 0;
  int fd = boundUdp(port);
  EXPECT_EQ(udpReceiverOf(lo, 9, lo, port, false), inode(fd));
  ::close(fd);
  EXPECT_EQ(udpReceiverOf(lo, 9, lo, port, false), 0u);
  int next = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(next, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(udpReceiverOf(lo, 9, lo, port, false), inode(next));
  ::close(next);
}

// A launcher that opens a socket and then execs the real program (a shell
// that sends with /dev/udp, then execs) keeps its process id: the owner
// found after the exec is the new program, never the launcher remembered.
TEST(FlowOwnerLookup, OwnerAfterAnExecIsTheNewProgram) {
  if (::access("/bin/sleep", X_OK) != 0) GTEST_SKIP() << "no /bin/sleep";
  uint16_t port = 0;
  int fd = boundUdp(port);
  int go = -1;
  pid_t child = waitingChild(go, true);
  ASSERT_GE(child, 0);
  ::close(fd);  // the child holds the socket alone
  FlowOwnerLookup owners;
  const Endpoint local = Endpoint::fromIp("127.0.0.1", port, false);
  const std::string launcher = imageNameOf(imagePathOf(currentProcessId()));
  uint64_t now = monotonicMs();
  auto before = owners.lookup(local, {}, true, now);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->pid, uint32_t(child));
  EXPECT_EQ(before->name, launcher);
  (void)!::write(go, "x", 1);
  ::close(go);
  for (int i = 0; i < 500 && imageNameOf(imagePathOf(uint32_t(child))) == launcher; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(imageNameOf(imagePathOf(uint32_t(child))), "sleep");
  for (uint64_t later : {now + 1, now + 1000}) {
    auto after = owners.lookup(local, {}, true, later);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, uint32_t(child));
    EXPECT_EQ(after->name, "sleep") << "an owner " << later - now << " ms later";
    auto many = owners.lookupMany({{local, {}, true}}, later);
    ASSERT_TRUE(many.size() == 1 && many[0]);
    EXPECT_EQ(many[0]->name, "sleep");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A socket whose holder a look skipped by rate did not find is no hidden
// one: in a batch whose one pass found everything cheaply, a later look-up
// of a new process's socket still finds that process.
TEST(FlowOwnerLookup, HolderIsHiddenOnlyAfterEveryStepRan) {
  FlowOwnerLookup owners;
  uint16_t mine = 0, theirs = 0;
  int own = boundUdp(mine);
  const uint64_t now = monotonicMs();
  ASSERT_TRUE(ownedBySelf(owners, mine, now));  // the index is built
  int fd = boundUdp(theirs);
  int go = -1;
  pid_t child = waitingChild(go, false);
  ASSERT_GE(child, 0);
  ::close(fd);
  owners.beginBatch();
  auto cheap = owners.lookupMany({{Endpoint::fromIp("127.0.0.1", mine, false), {}, true}}, now);
  ASSERT_TRUE(cheap.size() == 1 && cheap[0]);
  EXPECT_EQ(cheap[0]->pid, currentProcessId());
  auto p = owners.lookup(Endpoint::fromIp("127.0.0.1", theirs, false), {}, true, now);
  owners.endBatch();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, uint32_t(child));
  ::close(go);
  ::waitpid(child, nullptr, 0);
  ::close(own);
}

}  // namespace
}  // namespace quor
