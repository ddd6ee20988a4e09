#include "dispatch/socket_owner_index.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/monotonic_clock.h"
#include "dispatch/process_cache.h"
#include "dispatch/process_lookup.h"
#include "process_cache_passes.h"
#include "support/live_net.h"

namespace quor {
namespace {

using namespace quor::testing;

uint64_t inodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

Endpoint endOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (peer) ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  else ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

uint32_t ownerOf(SocketOwnerIndex& index, uint64_t socket, uint64_t now, bool* complete = nullptr) {
  uint32_t pid = 0;
  bool c = index.resolve({&socket, 1}, {&pid, 1}, now);
  if (complete) *complete = c;
  return pid;
}

// New sockets are found by reading single descriptors, not whole tables:
// those that grow the table, those that fill its lowest free numbers, and a
// number reused after its connection was reported ended.
TEST(SocketOwnerIndex, NewSocketsAreFoundWithoutReadingWholeTables) {
  SocketOwnerIndex index;
  const uint32_t self = currentProcessId();
  const uint64_t kNobody = 0xFFFFFFF0ull;
  uint64_t now = monotonicMs();
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(ownerOf(index, inodeOf(fds[10]), now), self);  // the first call builds the index

  // A socket nobody holds is given up only once the bounded deep step ran,
  // which also sees descriptors closed meanwhile.
  ::close(fds[20]);
  ::close(fds[21]);
  bool complete = true;
  EXPECT_EQ(ownerOf(index, kNobody, now, &complete), 0u);
  EXPECT_FALSE(complete);
  uint64_t later = index.nextDeepStepMs();
  EXPECT_EQ(ownerOf(index, kNobody, later, &complete), 0u);
  EXPECT_TRUE(complete);
  const uint64_t scans = index.costs().processScans;

  // The lowest free number, where the system puts a new descriptor.
  int refill = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(refill, fds[20]);
  EXPECT_EQ(ownerOf(index, inodeOf(refill), later), self);

  // Numbers above the highest known.
  std::vector<int> more;
  for (int i = 0; i < 500; ++i) more.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  std::vector<uint64_t> socks;
  for (int fd : more) socks.push_back(inodeOf(fd));
  std::vector<uint32_t> pids(socks.size());
  EXPECT_TRUE(index.resolve(socks, pids, later));
  EXPECT_EQ(std::count(pids.begin(), pids.end(), self), static_cast<long>(pids.size()));

  // Closed and reused between two looks: no listing shows it, the report of
  // the ended connection does.
  index.noteEnded(inodeOf(fds[30]));
  ::close(fds[30]);
  int reused = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(reused, fds[30]);
  EXPECT_EQ(ownerOf(index, inodeOf(reused), later), self);
  EXPECT_EQ(index.costs().processScans, scans) << "a whole table was read for a socket a single read finds";

  for (int fd : fds)
    if (fd != fds[20] && fd != fds[21] && fd != fds[30]) ::close(fd);
  for (int fd : more) ::close(fd);
  ::close(refill);
  ::close(reused);
}

// Every table is read again only for a socket the cheap steps had their
// turn at: a look-up that comes too soon after the last look for new
// processes waits for its retry rather than reading every process's
// descriptors, and a caller that asks for the cheap steps alone gets no more.
TEST(SocketOwnerIndex, WholeTablesWaitForTheCheapSteps) {
  SocketOwnerIndex index;
  const uint64_t kNobody = 0xFFFFFFF1ull;
  uint64_t now = monotonicMs();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ownerOf(index, inodeOf(fd), now), currentProcessId());  // builds the index
  const uint64_t due = index.nextDeepStepMs();
  bool complete = true;
  EXPECT_EQ(ownerOf(index, kNobody, due - 1, &complete), 0u);  // new processes looked at; tables not due
  EXPECT_FALSE(complete);
  const uint64_t scans = index.costs().processScans;  // new processes may start meanwhile
  EXPECT_EQ(ownerOf(index, kNobody, due, &complete), 0u);  // tables due, new processes just looked at
  EXPECT_FALSE(complete);
  EXPECT_EQ(index.costs().processScans, scans) << "every table was read in a call whose cheap steps did not run";
  uint32_t pid = 0;
  uint64_t socket = kNobody;
  EXPECT_FALSE(index.resolve({&socket, 1}, {&pid, 1}, due + 10, false, SocketOwnerIndex::Steps::NewProcesses))
      << "cheap steps only";
  EXPECT_EQ(ownerOf(index, kNobody, due + 20, &complete), 0u);
  EXPECT_TRUE(complete);
  // The look-up worker's pass: its steps in separate calls at one moment.
  const uint64_t next = index.nextDeepStepMs();
  const uint64_t before = index.costs().processScans;
  EXPECT_FALSE(index.resolve({&socket, 1}, {&pid, 1}, next, false, SocketOwnerIndex::Steps::NewProcesses));
  EXPECT_TRUE(index.resolve({&socket, 1}, {&pid, 1}, next, false, SocketOwnerIndex::Steps::All))
      << "the whole tables never come for a socket nobody we can see holds";
  EXPECT_GT(index.costs().processScans, before);
  ::close(fd);
}

// The folder of a process whose socket was just found is kept open for its
// next connection; once a look finds nothing there it is opened afresh, so
// a process that has ended is soon forgotten.
TEST(SocketOwnerIndex, KeepsTheFolderOfTheProcessItFoundLast) {
  int ask[2], tell[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(tell), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a new socket for every byte asked, its inode told back
    ::close(ask[1]);
    ::close(tell[0]);
    char c;
    while (::read(ask[0], &c, 1) == 1) {
      struct stat st;
      uint64_t ino = ::fstat(::socket(AF_INET, SOCK_STREAM, 0), &st) == 0 ? st.st_ino : 0;
      if (::write(tell[1], &ino, sizeof ino) != sizeof ino) break;
    }
    ::_exit(0);
  }
  ::close(ask[0]);
  ::close(tell[1]);
  auto nextSocket = [&] {
    uint64_t ino = 0;
    EXPECT_EQ(::write(ask[1], "s", 1), 1);
    EXPECT_EQ(::read(tell[0], &ino, sizeof ino), static_cast<ssize_t>(sizeof ino));
    return ino;
  };
  SocketOwnerIndex index;
  uint64_t now = monotonicMs();
  EXPECT_EQ(ownerOf(index, nextSocket(), now), static_cast<uint32_t>(child));  // builds the index
  EXPECT_EQ(ownerOf(index, nextSocket(), now), static_cast<uint32_t>(child));
  const uint64_t opens = index.costs().folderOpens;
  EXPECT_EQ(ownerOf(index, nextSocket(), now), static_cast<uint32_t>(child));
  EXPECT_EQ(index.costs().folderOpens, opens) << "the folder of the process found last was opened again";

  ::close(ask[1]);
  ::waitpid(child, nullptr, 0);
  const uint64_t kNobody = 0xFFFFFFF2ull;
  EXPECT_EQ(ownerOf(index, kNobody, now), 0u);  // finds nothing in the kept folder
  EXPECT_EQ(ownerOf(index, kNobody, now), 0u);  // cannot open it afresh: the process is gone
  const uint64_t probes = index.costs().probes;
  EXPECT_EQ(ownerOf(index, kNobody, now), 0u);
  EXPECT_EQ(index.costs().probes, probes) << "the kept folder of an ended process was read again";
  ::close(tell[0]);
}

// A program that connects again on a descriptor number it used before,
// while it is not among the recent owners: no cheaper step reads that number
// again, so a socket a connection waits for is never given up before every
// descriptor has been read again (the record's look-up may be).
TEST(SocketOwnerIndex, AWaitedSocketOnAReusedNumberIsFound) {
  uint16_t port = 0;
  int listener = listenLoopback(port);
  int ask[2], tell[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(tell), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a connection on the same number for every byte asked, its inode told back
    ::close(ask[1]);
    ::close(tell[0]);
    int conn = -1;
    char c;
    while (::read(ask[0], &c, 1) == 1) {
      if (conn >= 0) ::close(conn);
      conn = connectLoopback(port);
      uint64_t ino = inodeOf(conn);
      if (::write(tell[1], &ino, sizeof ino) != sizeof ino) break;
    }
    ::_exit(0);
  }
  ::close(ask[0]);
  ::close(tell[1]);
  std::vector<int> accepted;
  auto reconnect = [&] {
    uint64_t ino = 0;
    EXPECT_EQ(::write(ask[1], "n", 1), 1);
    EXPECT_EQ(::read(tell[0], &ino, sizeof ino), static_cast<ssize_t>(sizeof ino));
    accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return ino;
  };
  reconnect();
  SocketOwnerIndex index;
  int own = ::socket(AF_INET, SOCK_STREAM, 0);
  uint64_t now = monotonicMs();
  EXPECT_EQ(ownerOf(index, inodeOf(own), now), currentProcessId());  // builds the index, the child's table too
  uint64_t socket = reconnect();
  uint32_t pid = 0;
  bool complete = false;
  // Passes 5 ms apart until the index says it has done all it can.
  for (uint64_t t = now; !complete && pid == 0 && t < now + 600000; t += 5)
    complete = index.resolve({&socket, 1}, {&pid, 1}, t, false, SocketOwnerIndex::Steps::All, true);
  EXPECT_EQ(pid, static_cast<uint32_t>(child)) << "a live owner was given up";
  ::close(ask[1]);
  ::close(tell[0]);
  ::waitpid(child, nullptr, 0);
  for (int fd : accepted) ::close(fd);
  ::close(own);
  ::close(listener);
}

// Takes the right to trace from the calling thread's effective set (and
// from its permitted set too when `all`).
bool dropTrace(bool all) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  d[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
  if (all) d[CAP_SYS_PTRACE / 32].permitted &= ~(1u << (CAP_SYS_PTRACE % 32));
  return ::syscall(SYS_capset, &h, d) == 0;
}

// A process whose descriptors could not be read once (here one that is not
// dumpable, to a reader that may not trace) is read again by a later full
// pass, not skipped while its id lives: the refusal may have been a process
// ending under the read, and on a busy machine its id is soon another
// program's, perhaps a chosen one.
TEST(SocketOwnerIndex, AProcessRefusedOnceIsReadAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_DUMPABLE, 0);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint64_t ino = inodeOf(s);
    (void)!::write(up[1], &ino, sizeof ino);
    char c;
    (void)!::read(down[0], &c, 1);
    // Readable again: no right the reader lacks, and dumpable.
    dropTrace(true);
    ::prctl(PR_SET_DUMPABLE, 1);
    (void)!::write(up[1], &ino, sizeof ino);
    (void)!::read(down[0], &c, 1);
    ::_exit(0);
  }
  uint64_t ino = 0;
  ASSERT_EQ(::read(up[0], &ino, sizeof ino), ssize_t(sizeof ino));
  uint32_t refused = 1, found = 0;
  bool dropped = false;
  // Credentials are the thread's own: only this reader gives up the right.
  std::thread reader([&] {
    if (!dropTrace(false)) return;
    dropped = true;
    SocketOwnerIndex index;
    uint64_t now = monotonicMs();
    index.resolve({&ino, 1}, {&refused, 1}, now, true);
    (void)!::write(down[1], "x", 1);
    uint64_t again = 0;
    (void)!::read(up[0], &again, sizeof again);
    index.resolve({&ino, 1}, {&found, 1}, now + 5000, true);
  });
  reader.join();
  (void)!::write(down[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  if (!dropped) GTEST_SKIP() << "cannot drop the right to trace";
  EXPECT_EQ(refused, 0u) << "read while it was refused";
  EXPECT_EQ(found, uint32_t(child));
}

// A program of its own user, started by a root test: on every byte asked it
// closes its connection and opens the next (on the number just freed), and
// tells back the new socket's inode. Not `dumpable` (as after any change
// of user), its descriptors are shown as root's, its /proc folder is not.
struct UserProgram {
  pid_t pid = -1;
  int ask = -1, told = -1;

  UserProgram(uid_t uid, bool dumpable, uint16_t port) {
    int a[2], t[2];
    if (::pipe(a) != 0 || ::pipe(t) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(a[1]);
      ::close(t[0]);
      if (::setuid(uid) != 0) ::_exit(1);
      ::prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0);
      int conn = -1;
      char c;
      while (::read(a[0], &c, 1) == 1) {
        if (conn >= 0) ::close(conn);
        conn = connectLoopback(port);
        uint64_t ino = inodeOf(conn);
        if (::write(t[1], &ino, sizeof ino) != sizeof ino) break;
      }
      ::_exit(0);
    }
    ::close(a[0]);
    ::close(t[1]);
    ask = a[1];
    told = t[0];
  }
  ~UserProgram() {
    ::close(ask);
    ::close(told);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  uint64_t reconnect() {
    uint64_t ino = 0;
    EXPECT_EQ(::write(ask, "n", 1), 1);
    EXPECT_EQ(::read(told, &ino, sizeof ino), static_cast<ssize_t>(sizeof ino));
    return ino;
  }
};

bool asRoot() { return ::geteuid() == 0; }

// For a socket a connection waits for, once the cheap steps fail, only the
// processes of the socket's user are read again, and at once: a socket
// none of them holds is given up there. Each program below holds a
// connection on a number reused since the index read it, which only
// reading its whole table again shows.
TEST(SocketOwnerIndex, AWaitedSocketIsLookedForAmongItsUsersProcesses) {
  if (!asRoot()) GTEST_SKIP() << "needs root to start programs of other users";
  constexpr uid_t kUser = 60911, kOther = 60912;
  uint16_t port = 0;
  int listener = listenLoopback(port);
  UserProgram user(kUser, true, port), locked(kUser, false, port);
  std::vector<int> accepted;
  auto reconnect = [&](UserProgram& p) {
    uint64_t ino = p.reconnect();
    accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return ino;
  };
  reconnect(user);
  reconnect(locked);
  SocketOwnerIndex index;
  index.setIgnoredProcess(currentProcessId());
  const uint64_t kNobody = 0xFFFFFFF3ull;
  uint64_t now = monotonicMs();
  ownerOf(index, kNobody, now);  // builds the index: both programs' numbers are known
  const uint64_t ofUser = reconnect(user), ofLocked = reconnect(locked);
  // What the index knows without reading anything: no owner was found
  // lately, so the cheap steps read no descriptor.
  auto known = [&](uint64_t socket) {
    uint32_t pid = 0;
    index.resolve({&socket, 1}, {&pid, 1}, now, false, SocketOwnerIndex::Steps::Recent);
    return pid;
  };
  // The worker's pass: the cheap steps, then the rest at the same moment.
  auto waitedPass = [&](uint32_t user) {
    uint64_t socket = kNobody;
    uint32_t pid = 0;
    now += 10;  // past the bounded rate of the look at new processes
    index.resolve({&socket, 1}, {&pid, 1}, now, false, SocketOwnerIndex::Steps::NewProcesses, true, {&user, 1});
    bool complete = index.resolve({&socket, 1}, {&pid, 1}, now, false, SocketOwnerIndex::Steps::All, true, {&user, 1});
    EXPECT_EQ(pid, 0u);
    return complete;
  };
  const uint64_t walks = index.costs().userWalks;
  EXPECT_TRUE(waitedPass(kOther)) << "a waited socket nobody holds was not given up in its first pass";
  EXPECT_EQ(index.costs().userWalks, walks + 1);
  EXPECT_EQ(known(ofUser), 0u) << "the walk for one user's socket read another user's program";
  EXPECT_EQ(known(ofLocked), 0u) << "the walk for one user's socket read another user's program";
  EXPECT_TRUE(waitedPass(kUser));
  EXPECT_EQ(known(ofUser), static_cast<uint32_t>(user.pid)) << "the walk skipped a program of the socket's user";
  EXPECT_EQ(known(ofLocked), static_cast<uint32_t>(locked.pid)) << "the walk skipped a program that is not dumpable";
  for (int fd : accepted) ::close(fd);
  ::close(listener);
}

TEST(ProcessCache, AnswersOnTheLoopFromTheWorker) {
  auto loop = createEventLoop();
  ProcessCache cache(loop.get());
  std::vector<std::pair<int, StreamPtr>> pairs;
  for (int i = 0; i < 40; ++i) pairs.push_back(tcpPair());
  int answered = 0, found = 0;
  const std::thread::id loopThread = std::this_thread::get_id();
  bool onLoop = true;
  for (auto& [fd, stream] : pairs) {
    uint64_t want = inodeOf(fd);
    cache.lookup(endOf(fd, false), endOf(fd, true), [&, want](std::optional<ProcessInfo> p, uint64_t socket) {
      ++answered;
      onLoop = onLoop && std::this_thread::get_id() == loopThread;
      if (p && p->pid == currentProcessId() && socket == want && !p->name.empty()) ++found;
    });
  }
  // No such connection: answered at once, not found.
  cache.lookup(Endpoint::fromIp("127.0.0.1", 1, false), Endpoint::fromIp("127.0.0.1", 2, false),
               [&](std::optional<ProcessInfo> p, uint64_t socket) {
                 ++answered;
                 if (!p && socket == 0) ++found;
               });
  EXPECT_TRUE(runUntil(*loop, [&] { return answered == 41; }, 5000));
  EXPECT_EQ(found, 41);
  EXPECT_TRUE(onLoop);
  for (auto& [fd, stream] : pairs) ::close(fd);
}

// A live socket no process we can see holds (our own, ignored) is given up
// in the pass that took it: answered, as held by nobody, without waiting
// for a later pass (how soon in time is a benchmark's question). A pass
// asks about a socket at most three times: to find it, and whether it is
// still open before each dearer step.
TEST(ProcessCache, ALiveSocketNobodyHoldsIsAnsweredAsNotFound) {
  auto loop = createEventLoop();
  ProcessCache cache(loop.get());
  cache.ignoreProcess(currentProcessId());
  auto [fd, stream] = tcpPair();
  bool answered = false, found = true;
  cache.lookup(endOf(fd, false), endOf(fd, true), [&](std::optional<ProcessInfo> p, uint64_t) {
    answered = true;
    found = p.has_value();
  });
  EXPECT_TRUE(runUntil(*loop, [&] { return answered; }, 30000));
  EXPECT_FALSE(found);
  EXPECT_LE(cache.socketQueries(), 3u) << "the answer waited for a later pass";
  ::close(fd);
}

// The socket's user comes from the socket table: a program of another user
// that connects again on the number of its last connection is found by
// reading that user's processes again.
TEST(ProcessCache, AProgramOfAnotherUserIsFoundOnAReusedNumber) {
  if (!asRoot()) GTEST_SKIP() << "needs root to start a program of another user";
  uint16_t port = 0;
  int listener = listenLoopback(port);
  UserProgram program(60913, true, port);
  std::vector<int> accepted;
  auto reconnect = [&] {
    program.reconnect();
    accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return accepted.back();
  };
  auto loop = createEventLoop();
  ProcessCache cache(loop.get());
  cache.ignoreProcess(currentProcessId());
  auto ownerOf = [&](int fd) {
    bool done = false;
    uint32_t pid = 1;
    cache.lookup(endOf(fd, true), endOf(fd, false), [&](std::optional<ProcessInfo> p, uint64_t) {
      done = true;
      pid = p ? p->pid : 0;
    });
    EXPECT_TRUE(runUntil(*loop, [&] { return done; }, 30000));
    return pid;
  };
  reconnect();
  auto [own, stream] = tcpPair();
  EXPECT_EQ(ownerOf(own), 0u);  // builds the index, the program's number with it
  EXPECT_EQ(ownerOf(reconnect()), static_cast<uint32_t>(program.pid));
  ::close(own);
  for (int fd : accepted) ::close(fd);
  ::close(listener);
}

// Twelve long-running programs, each opening a fresh connection in turn:
// a program is found by the cheap steps of the first pass even when the
// eleven others connected since its last connection, never by waiting for
// a walk through every process.
TEST(ProcessCache, LongRunningProgramsAmongManyAreFoundAtOnce) {
  constexpr int kPrograms = 12;
  uint16_t port = 0;
  int listener = listenLoopback(port);
  struct Program {
    pid_t pid;
    int ask, told;
  };
  std::vector<Program> programs;
  for (int i = 0; i < kPrograms; ++i) {
    int ask[2], tell[2];
    ASSERT_EQ(::pipe(ask), 0);
    ASSERT_EQ(::pipe(tell), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // closes its connection and opens the next for every byte asked
      ::close(ask[1]);
      ::close(tell[0]);
      for (auto& other : programs) {  // so that each sees the end of its own pipe
        ::close(other.ask);
        ::close(other.told);
      }
      int conn = -1;
      char c;
      while (::read(ask[0], &c, 1) == 1) {
        if (conn >= 0) ::close(conn);
        conn = connectLoopback(port);
        if (::write(tell[1], "c", 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(tell[1]);
    programs.push_back({child, ask[1], tell[0]});
  }
  auto reconnect = [&](const Program& p) {
    char c = 0;
    EXPECT_EQ(::write(p.ask, "n", 1), 1);
    EXPECT_EQ(::read(p.told, &c, 1), 1);
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  };
  auto loop = createEventLoop();
  ProcessCache cache(loop.get());
  cache.ignoreProcess(currentProcessId());
  std::vector<int> accepted;
  std::vector<uint64_t> sockets(kPrograms, 0);
  auto ownerOf = [&](int i, int fd) {
    accepted.push_back(fd);
    uint32_t pid = 0;
    bool done = false;
    cache.lookup(endOf(fd, true), endOf(fd, false), [&](std::optional<ProcessInfo> p, uint64_t socket) {
      done = true;
      pid = p ? p->pid : 0;
      sockets[i] = socket;
    });
    EXPECT_TRUE(runUntil(*loop, [&] { return done; }, 10000));
    return pid;
  };
  std::vector<int> first;
  for (auto& p : programs) first.push_back(reconnect(p));
  for (int i = 0; i < kPrograms; ++i) EXPECT_EQ(ownerOf(i, first[i]), static_cast<uint32_t>(programs[i].pid));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kPrograms; ++i) {
      cache.noteEnded(sockets[i]);  // as the relay of its last connection does
      int fd = reconnect(programs[i]);
      const uint64_t before = cache.socketQueries();
      EXPECT_EQ(ownerOf(i, fd), static_cast<uint32_t>(programs[i].pid));
      EXPECT_EQ(cache.socketQueries() - before, 1u) << "program " << i << " waited past its first pass";
    }
  }
  for (auto& p : programs) {
    ::close(p.ask);
    ::close(p.told);
    ::waitpid(p.pid, nullptr, 0);
  }
  for (int fd : accepted) ::close(fd);
  ::close(listener);
}

// The scheduling class of each of this process's threads.
std::vector<int> threadPolicies() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string st((std::istreambuf_iterator<char>(f)), {});
    size_t p = st.rfind(')');
    if (p == std::string::npos) continue;
    std::istringstream rest(st.substr(p + 2));
    std::string field;
    for (int i = 3; i <= 41 && rest >> field; ++i)
      if (i == 41) out.push_back(std::atoi(field.c_str()));
  }
  ::closedir(d);
  return out;
}

// A look-up only the connection table waits for runs in the idle class, so
// it never holds the core a connection's loop needs; one a connection waits
// for takes the worker out of it before it is queued.
TEST(ProcessCache, RecordLookupsRunOnlyInIdleTime) {
  bool canReturn = false;
  std::thread([&] {
    sched_param none{};
    canReturn = ::sched_setscheduler(0, SCHED_IDLE, &none) == 0 && ::sched_setscheduler(0, SCHED_OTHER, &none) == 0;
  }).join();
  if (!canReturn) GTEST_SKIP() << "no thread here may leave the idle class again (CAP_SYS_NICE or RLIMIT_NICE)";
  auto idleThreads = [] {
    auto all = threadPolicies();
    return std::count(all.begin(), all.end(), SCHED_IDLE);
  };
  ASSERT_EQ(idleThreads(), 0);
  auto loop = createEventLoop();
  ProcessCache cache(loop.get());
  cache.ignoreProcess(currentProcessId());  // never found: the record's look-up waits for its walk
  auto [fd, stream] = tcpPair();
  bool recorded = false;
  cache.lookupForRecord(endOf(fd, false), endOf(fd, true), [&](std::optional<ProcessInfo>, uint64_t) {
    recorded = true;
  }, std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(runUntil(*loop, [&] { return recorded || idleThreads() == 1; }, 5000));
  EXPECT_EQ(idleThreads(), 1) << "the record's look-up ran in the normal class";
  bool answered = false;
  const uint64_t asked = monotonicMs();
  cache.lookup(endOf(fd, false), endOf(fd, true), [&](std::optional<ProcessInfo>, uint64_t) { answered = true; });
  const auto idleNow = idleThreads();
  // Its socket needs a walk, which comes no sooner than 20 ms after the
  // last: within that the worker cannot have answered and gone idle again.
  if (monotonicMs() - asked < 10) {
    EXPECT_EQ(idleNow, 0) << "a look-up a connection waits for was left to idle time";
  }
  EXPECT_TRUE(runUntil(*loop, [&] { return answered && recorded; }, 10000));
  ::close(fd);
}

// A look-up cancelled because its connection ended is dropped before the
// worker's next step: its socket is not asked about again, and one cancelled
// before the worker took it costs no query and gets no answer.
TEST(ProcessCache, CancelledLookupIsDroppedWithoutAnswer) {
  auto loop = createEventLoop();
  ProcessCache cache(loop.get());
  cache.ignoreProcess(currentProcessId());  // our sockets are never found: look-ups wait
  auto [fd, stream] = tcpPair();
  auto [fd2, stream2] = tcpPair();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  cache.lookup(endOf(fd, false), endOf(fd, true), [](std::optional<ProcessInfo>, uint64_t) {}, cancel);
  ASSERT_TRUE(runUntil(*loop, [&] { return cache.socketQueries() >= 1; }, 5000));  // taken, waiting
  cancel->store(true);
  EXPECT_EQ(queriesOfNextPass(*loop, cache), 1u) << "a cancelled look-up was asked about";

  int answers = 0;
  auto early = std::make_shared<std::atomic<bool>>(true);
  const uint64_t before = cache.socketQueries();
  cache.lookup(endOf(fd2, false), endOf(fd2, true), [&](std::optional<ProcessInfo>, uint64_t) { ++answers; }, early);
  EXPECT_EQ(queriesOfNextPass(*loop, cache), 1u);
  EXPECT_EQ(cache.socketQueries() - before, 2u) << "the look-up cancelled in advance was asked about";
  EXPECT_EQ(answers, 0) << "a look-up cancelled in advance was answered";
  ::close(fd);
  ::close(fd2);
}

}  // namespace
}  // namespace quor
