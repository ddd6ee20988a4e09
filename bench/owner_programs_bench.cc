// First byte through quor's SOCKS5 listener for twelve long-running programs
// that each open a fresh connection every 0.3 s (a browser, a mail and a
// chat program beside each other), with one PROCESS-NAME rule in the profile
// (every connection waits for its owner look-up) against without one. quor
// is pinned to one core, the programs and the small web server to others.
// Prints, per round, the slowest program's 90th percentile and the worst
// first byte; then the medians of the rounds, the ratio last.
// Usage: owner_programs_bench <quor_cli> [seconds per round] [rounds] [programs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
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

using namespace quor::bench;

namespace {

bool readN(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Answers every request line with a short response and closes.
void runWeb(int lfd) {
  while (true) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c] {
      char buf[1024];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
      (void)::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      ::close(c);
    }).detach();
  }
}

void pinTo(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(pid, sizeof set, &set);
}

// One long-running program: a fresh SOCKS5 connection every period until
// `until`; writes each first-byte time in milliseconds (as doubles) to out.
[[noreturn]] void program(uint16_t socks, uint16_t web, double period, double until, int out) {
  const char greet[] = {5, 1, 0};
  const char connect[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(web >> 8), static_cast<char>(web & 0xFF)};
  const char get[] = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  double next = now();
  while (now() < until) {
    double t0 = now();
    double ms = -1;
    int fd = connectTo(socks, true, true);
    char buf[512];
    if (fd >= 0 && ::send(fd, greet, sizeof greet, MSG_NOSIGNAL) == 3 && readN(fd, buf, 2) &&
        ::send(fd, connect, sizeof connect, MSG_NOSIGNAL) == sizeof connect && readN(fd, buf, 10) && buf[1] == 0 &&
        ::send(fd, get, sizeof get - 1, MSG_NOSIGNAL) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      ms = (now() - t0) * 1000;
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    if (fd >= 0) ::close(fd);
    if (::write(out, &ms, sizeof ms) != sizeof ms) break;
    next += period;
    double wait = next - now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
  ::_exit(0);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Round {
  double p90 = 0;    // the slowest program's 90th percentile
  double worst = 0;  // the worst first byte of any program
  double median = 0; // the median over every connection
  int failed = 0;
};

Round runRound(const char* cli, bool processRule, uint16_t web, double seconds, int programs, int quorCpu,
               int clientCpu) {
  char dir[] = "/tmp/quor-bench-XXXXXX";
  if (!::mkdtemp(dir)) return {};
  uint16_t port = 0;
  ::close(listenAny(port));
  std::string conf = std::string(dir) + "/quor.conf";
  {
    std::ofstream f(conf);
    f << "[General]\nloglevel = warn\nsocks-listen = 127.0.0.1:" << port
      << "\ndns-server = 127.0.0.1:1\nproxy-test-url = http://127.0.0.1:" << web
      << "/\ninternet-test-url = http://127.0.0.1:" << web << "/\n\n[Rule]\n";
    if (processRule) f << "PROCESS-NAME,no-such-program,REJECT\n";
    f << "FINAL,DIRECT\n";
  }
  pid_t quor = ::fork();
  if (quor == 0) {
    ::setenv("QUOR_DATA_DIR", dir, 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0u, 0);
    pinTo(0, quorCpu);
    ::execl(cli, cli, "-c", conf.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port, true, true);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double period = 0.3;
  double start = now();
  std::vector<pid_t> kids;
  std::vector<int> pipes;
  for (int i = 0; i < programs; ++i) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) break;
    pid_t k = ::fork();
    if (k == 0) {
      ::close(p[0]);
      pinTo(0, clientCpu);
      // Spread the starts over one period, as unrelated programs would be.
      std::this_thread::sleep_for(std::chrono::duration<double>(period * i / programs));
      program(port, web, period, start + seconds, p[1]);
    }
    ::close(p[1]);
    kids.push_back(k);
    pipes.push_back(p[0]);
  }
  Round r;
  std::vector<double> all;
  for (size_t i = 0; i < pipes.size(); ++i) {
    std::vector<double> times;
    double ms;
    while (::read(pipes[i], &ms, sizeof ms) == sizeof ms) {
      if (ms < 0) {
        ++r.failed;
        continue;
      }
      times.push_back(ms);
    }
    ::close(pipes[i]);
    if (times.size() > 3) times.erase(times.begin(), times.begin() + 2);  // the index's first build
    r.p90 = std::max(r.p90, percentile(times, 0.9));
    for (double t : times) r.worst = std::max(r.worst, t);
    all.insert(all.end(), times.begin(), times.end());
  }
  r.median = percentile(all, 0.5);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  ::kill(quor, SIGTERM);
  ::waitpid(quor, nullptr, 0);
  std::string rm = std::string("rm -rf ") + dir;
  if (std::system(rm.c_str()) != 0) {
  }
  return r;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <quor_cli> [seconds per round] [rounds] [programs]\n", argv[0]);
    return 2;
  }
  const char* cli = argv[1];
  double seconds = argc > 2 ? std::atof(argv[2]) : 8.0;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  int programs = argc > 4 ? std::atoi(argv[4]) : 12;
  ::signal(SIGPIPE, SIG_IGN);
  // quor on the last core it may use (taskset -c 12-14 ...), the programs
  // and the web server on the one before.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.empty()) cpus.push_back(0);
  int quorCpu = cpus.back(), clientCpu = cpus.size() > 1 ? cpus[cpus.size() - 2] : cpus.back();
  uint16_t web = 0;
  int lfd = listenAny(web);
  pinTo(0, clientCpu);
  std::thread(runWeb, lfd).detach();
  std::printf("%d programs, a fresh SOCKS5 connection each every 0.3 s, %.0f s per round; quor on core %d\n",
              programs, seconds, quorCpu);
  std::vector<double> p90[2], worst[2], med[2];
  for (int round = 0; round < rounds; ++round) {
    for (int mode = 0; mode < 2; ++mode) {
      Round r = runRound(cli, mode == 1, web, seconds, programs, quorCpu, clientCpu);
      std::printf("  round %d %-20s slowest program's p90 %7.2f ms, worst %7.2f ms, median %5.2f ms%s\n",
                  round + 1, mode ? "with PROCESS-NAME:" : "without:", r.p90, r.worst, r.median,
                  r.failed ? " (some connections failed)" : "");
      std::fflush(stdout);
      p90[mode].push_back(r.p90);
      worst[mode].push_back(r.worst);
      med[mode].push_back(r.median);
    }
  }
  for (int mode = 0; mode < 2; ++mode)
    std::printf("%s slowest program's p90 %.2f ms, worst %.2f ms, median %.2f ms (medians of %d rounds)\n",
                mode ? "with PROCESS-NAME rule:   " : "without PROCESS-NAME rule:", median(p90[mode]),
                median(worst[mode]), median(med[mode]), rounds);
  double base = median(p90[0]);
  std::printf("ratio (slowest p90, with / without): %.2f\n", base > 0 ? median(p90[1]) / base : 0.0);
  return 0;
}
