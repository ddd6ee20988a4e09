// How soon the owner look-up a connection waits for answers for a live
// socket no process we can see holds (this process's own, ignored as quor
// ignores itself), beside many busy processes of one user that each hold
// descriptors and keep replacing them. Three kinds of look-up take turns:
// a socket of a user no process runs as, a socket of the busy processes'
// user, and a socket a busy process does hold (which must be found). Run as
// root, so the busy processes and the sockets can have users of their own.
// Prints the median and the slowest answer of each kind, the ratio last
// (slowest nobody median over the held median; the goal is answers well
// under a second).
// Usage: owner_nobody_bench [processes] [descriptors each] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "dispatch/process_cache.h"

using namespace quor;
using namespace quor::bench;

namespace {

constexpr uid_t kBusyUser = 60901;   // the busy processes
constexpr uid_t kAbsentUser = 60902;  // no process runs as this user
// Look-ups this far apart: each is a connection of its own, not a burst.
constexpr int kApartMs = 300;

// A busy process: holds `count` sockets and keeps closing one and opening
// another on its number; on a byte from `ask` it connects to `port` and
// answers a byte once connected (the held socket of the bench).
[[noreturn]] void busy(int count, int ask, int told, uint16_t port) {
  if (::setuid(kBusyUser) == 0) ::prctl(PR_SET_DUMPABLE, 1);  // a user's ordinary program
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  int conn = -1;
  for (size_t i = 0;; ++i) {
    char c;
    if (::recv(ask, &c, 1, MSG_DONTWAIT) == 1) {
      if (conn >= 0) ::close(conn);
      conn = connectTo(port);
      if (::write(told, "c", 1) != 1) break;
    } else if (::getppid() == 1) {
      break;
    }
    int& fd = fds[i % fds.size()];
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::_exit(0);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int processes = argc > 1 ? std::atoi(argv[1]) : 400;
  int descriptors = argc > 2 ? std::atoi(argv[2]) : 10;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  ::signal(SIGPIPE, SIG_IGN);
  const bool root = ::geteuid() == 0;
  if (!root) std::printf("not root: the busy processes and the sockets all have this user\n");

  uint16_t port = 0;
  int listener = listenAny(port);
  int ask[2], tell[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, ask) != 0 || ::pipe(tell) != 0) return 1;
  std::vector<pid_t> kids;
  for (int i = 0; i < processes; ++i) {
    pid_t k = ::fork();
    if (k == 0) {
      ::close(listener);
      ::close(ask[0]);
      ::close(tell[0]);
      busy(descriptors, ask[1], tell[1], port);
    }
    if (k > 0) kids.push_back(k);
  }
  ::close(ask[1]);
  ::close(tell[1]);
  std::printf("%zu busy processes of user %u holding %d descriptors each, %d rounds\n", kids.size(),
              static_cast<unsigned>(kBusyUser), descriptors, rounds);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them open their sockets

  auto loop = createEventLoop();
  ProcessCache cache(loop.get());
  cache.ignoreProcess(static_cast<uint32_t>(::getpid()));
  // The answer time of the owner look-up for the client end `fd`.
  auto answerMs = [&](int fd, uint32_t* pid) {
    bool done = false;
    double t0 = now(), t1 = 0;
    cache.lookup(endOf(fd, false), endOf(fd, true), [&](std::optional<ProcessInfo> p, uint64_t) {
      t1 = now();
      done = true;
      if (pid) *pid = p ? p->pid : 0;
      loop->stop();
    });
    loop->addTimer(30000, [&] { loop->stop(); });
    while (!done && now() - t0 < 30) loop->run();
    return done ? (t1 - t0) * 1000 : 30000.0;
  };
  // A connection of this process whose client end has `user`.
  auto ownConnection = [&](uid_t user, int& accepted) {
    if (root) ::setfsuid(user);
    int fd = connectTo(port);
    if (root) ::setfsuid(0);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return fd;
  };
  {
    int a = -1, fd = ownConnection(kAbsentUser, a);
    answerMs(fd, nullptr);  // the index's first build
    ::close(fd);
    ::close(a);
  }
  std::vector<double> absent, sameUser, held;
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    int a = -1, fd = ownConnection(kAbsentUser, a);
    uint32_t pid = 0;
    absent.push_back(answerMs(fd, &pid));
    wrong += pid != 0;
    ::close(fd);
    ::close(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(kApartMs));

    fd = ownConnection(kBusyUser, a);
    sameUser.push_back(answerMs(fd, &pid));
    wrong += pid != 0;
    ::close(fd);
    ::close(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(kApartMs));

    // One busy process connects; its end is the client's.
    char c = 0;
    if (::send(ask[0], "n", 1, 0) != 1 || ::read(tell[0], &c, 1) != 1) break;
    int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    bool found = false;
    {
      bool done = false;
      double t0 = now(), t1 = 0;
      cache.lookup(endOf(s, true), endOf(s, false), [&](std::optional<ProcessInfo> p, uint64_t) {
        t1 = now();
        done = true;
        found = p && std::find(kids.begin(), kids.end(), static_cast<pid_t>(p->pid)) != kids.end();
        loop->stop();
      });
      loop->addTimer(30000, [&] { loop->stop(); });
      while (!done && now() - t0 < 30) loop->run();
      held.push_back(done ? (t1 - t0) * 1000 : 30000.0);
    }
    wrong += !found;
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(kApartMs));
  }
  std::printf("socket of a user with no process:   median %8.2f ms, slowest %8.2f ms\n", percentile(absent, 0.5),
              percentile(absent, 1));
  std::printf("socket of the busy processes' user: median %8.2f ms, slowest %8.2f ms\n", percentile(sameUser, 0.5),
              percentile(sameUser, 1));
  std::printf("socket a busy process holds:        median %8.2f ms, slowest %8.2f ms\n", percentile(held, 0.5),
              percentile(held, 1));
  if (wrong) std::printf("%d wrong answers (an owner for a socket nobody holds, or none for a held one)\n", wrong);
  for (pid_t k : kids) ::kill(k, SIGTERM);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  double base = percentile(held, 0.5);
  double worst = std::max(percentile(absent, 0.5), percentile(sameUser, 0.5));
  std::printf("ratio (nobody's socket / held socket, medians): %.2f\n", base > 0 ? worst / base : 0.0);
  return wrong ? 1 : 0;
}
