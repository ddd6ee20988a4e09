// Connections per second through quor's SOCKS5 listener from a client that
// holds 10,000 other sockets open, with a PROCESS-NAME rule in the profile
// (every connection waits for its owner look-up) against without one; and
// the owner look-up's own cost per new connection with those sockets open.
// Usage: socks_process_bench <quor_cli> [seconds per round] [concurrency]
// The last line is the ratio (goal: >= 0.9).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.h"
#include "core/endpoint.h"
#include "core/monotonic_clock.h"
#include "dispatch/process_cache.h"

using namespace quor;
using namespace quor::bench;

namespace {

constexpr int kIdleSockets = 10000;  // both ends of 5,000 loopback connections

uint16_t freePort() {
  uint16_t p = 0;
  int fd = listenAny(p);
  ::close(fd);
  return p;
}

// Accepts and closes at once: the bench measures the SOCKS5 answer.
void runSink(int lfd, std::atomic<bool>& stop) {
  while (!stop) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
  }
}

// User and system CPU seconds of a process and all its threads.
double cpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t i = p + 2;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    fields.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Round {
  double perSec = 0;
  double cpuUsPerConn = 0;
};

// Runs quor with the profile and keeps `concurrency` SOCKS5 CONNECTs going
// for `seconds`; every connection is answered and closed before the next.
Round runRound(const char* cli, bool processRule, uint16_t target, double seconds, int concurrency) {
  char dir[] = "/tmp/quor-bench-XXXXXX";
  if (!::mkdtemp(dir)) return {};
  uint16_t port = freePort();
  std::string conf = std::string(dir) + "/quor.conf";
  {
    std::ofstream f(conf);
    f << "[General]\nloglevel = warn\nsocks-listen = 127.0.0.1:" << port
      << "\ndns-server = 127.0.0.1:1\nproxy-test-url = http://127.0.0.1:" << target
      << "/\ninternet-test-url = http://127.0.0.1:" << target << "/\n\n[Rule]\n";
    if (processRule) f << "PROCESS-NAME,no-such-program,REJECT\n";
    f << "FINAL,DIRECT\n";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUOR_DATA_DIR", dir, 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The bench's many sockets are not quor's.
    ::close_range(3, ~0u, 0);
    ::execl(cli, cli, "-c", conf.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port, true);
    bool up = fd >= 0 && [&] {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    }();
    if (fd >= 0) ::close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  std::string request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8),
                         static_cast<char>(target & 0xFF)};
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct Slot {
    int fd = -1;
    bool sent = false;
    std::string got;
  };
  std::vector<Slot> slots(concurrency);
  auto open = [&](int i) {
    Slot& s = slots[i];
    s = Slot{};
    s.fd = connectTo(port, false);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  uint64_t done = 0, failed = 0;
  double cpu0 = 0, start = 0;
  bool measuring = false;
  const double warmUp = 0.5;
  double begin = now();
  for (int i = 0; i < concurrency; ++i) open(i);
  std::vector<epoll_event> events(concurrency);
  while (true) {
    double t = now();
    if (!measuring && t - begin >= warmUp) {
      measuring = true;
      start = t;
      cpu0 = cpuOf(pid);
      done = failed = 0;
    }
    if (measuring && t - start >= seconds) break;
    int n = ::epoll_wait(ep, events.data(), concurrency, 100);
    for (int k = 0; k < n; ++k) {
      int i = static_cast<int>(events[k].data.u32);
      Slot& s = slots[i];
      bool finished = false, ok = false;
      if (!s.sent) {
        ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
        s.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        continue;
      }
      char buf[64];
      ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
      if (r > 0) {
        s.got.append(buf, static_cast<size_t>(r));
        if (s.got.size() >= 12) {
          finished = true;
          ok = s.got[1] == 0 && s.got[3] == 0;
        }
      } else {
        finished = true;
      }
      if (finished) {
        ok ? ++done : ++failed;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        ::close(s.fd);
        open(i);
      }
    }
  }
  double elapsed = now() - start;
  double cpu = cpuOf(pid) - cpu0;
  for (auto& s : slots) ::close(s.fd);
  ::close(ep);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::string rm = std::string("rm -rf ") + dir;
  if (std::system(rm.c_str()) != 0) {
  }
  if (failed) std::fprintf(stderr, "  %llu connection(s) failed\n", static_cast<unsigned long long>(failed));
  Round r;
  r.perSec = static_cast<double>(done) / elapsed;
  r.cpuUsPerConn = done ? cpu * 1e6 / static_cast<double>(done) : 0;
  return r;
}

// The look-up itself: owner of a fresh connection of this process, which
// holds the idle sockets, through the cache the dispatcher uses.
double lookupCostUs(uint16_t target, int count) {
  ProcessCache cache;
  std::vector<int> fds;
  int warm = connectTo(target, true);
  cache.lookup(endOf(warm, false), endOf(warm, true));  // builds the index once
  double total = 0;
  int found = 0;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(target, true);
    Endpoint local = endOf(fd, false), remote = endOf(fd, true);
    double t0 = now();
    auto p = cache.lookup(local, remote);
    total += now() - t0;
    found += p && p->pid == static_cast<uint32_t>(::getpid());
    fds.push_back(fd);
    if (fds.size() >= 64) {
      for (int f : fds) ::close(f);
      fds.clear();
    }
  }
  for (int f : fds) ::close(f);
  ::close(warm);
  if (found != count) std::fprintf(stderr, "  owner found for %d of %d connections\n", found, count);
  return total * 1e6 / count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quor_cli> [seconds per round] [concurrency]\n", argv[0]);
    return 2;
  }
  const char* cli = argv[1];
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  int concurrency = argc > 3 ? std::atoi(argv[3]) : 64;
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rlimit want{65536, std::max<rlim_t>(rl.rlim_max, 65536)};
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  uint16_t target = 0, idlePort = 0;
  int sink = listenAny(target);
  std::atomic<bool> stop{false};
  std::thread sinkThread(runSink, sink, std::ref(stop));
  int idleListen = listenAny(idlePort);
  std::vector<int> idle;
  for (int i = 0; i < kIdleSockets / 2; ++i) {
    int c = connectTo(idlePort, true);
    int a = ::accept4(idleListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 || a < 0) {
      std::fprintf(stderr, "could only open %d idle connections (descriptor limit?)\n", i);
      break;
    }
    idle.push_back(c);
    idle.push_back(a);
  }
  std::printf("client holds %zu open sockets, concurrency %d, %.1f s per round\n", idle.size(), concurrency,
              seconds);

  Round best[2];
  for (int round = 0; round < 3; ++round) {
    for (int mode = 0; mode < 2; ++mode) {
      Round r = runRound(cli, mode == 1, target, seconds, concurrency);
      std::printf("  round %d %-22s %8.0f conn/s  %6.1f us quor CPU/conn\n", round + 1,
                  mode ? "with PROCESS-NAME:" : "without:", r.perSec, r.cpuUsPerConn);
      std::fflush(stdout);
      if (r.perSec > best[mode].perSec) best[mode] = r;
    }
  }
  double cost = lookupCostUs(target, 2000);
  std::printf("without PROCESS-NAME rule: %.0f conn/s (%.1f us quor CPU per connection)\n", best[0].perSec,
              best[0].cpuUsPerConn);
  std::printf("with PROCESS-NAME rule:    %.0f conn/s (%.1f us quor CPU per connection)\n", best[1].perSec,
              best[1].cpuUsPerConn);
  std::printf("owner look-up per new connection with %zu sockets open: %.1f us\n", idle.size(), cost);
  std::printf("ratio (with / without): %.2f\n", best[0].perSec > 0 ? best[1].perSec / best[0].perSec : 0.0);
  stop = true;
  ::shutdown(sink, SHUT_RDWR);
  ::close(sink);
  sinkThread.join();
  for (int fd : idle) ::close(fd);
  return 0;
}
