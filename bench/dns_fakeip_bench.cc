// Queries per second of the DNS server answering from the fake-IP pool, with
// the query log the shell gives it, measured with dnsperf, beside dnsmasq
// answering the same names from its own --address table on the same machine.
// Each server runs pinned to one core (the same for both), dnsperf on two
// others; rounds alternate between them. Prints the best rate of each, the
// CPU time each server spent per query (what a loaded machine changes
// least), the median of the rounds' ratios, and the ratio of the bests last.
// Usage: dns_fakeip_bench [seconds per round] [rounds]   (needs dnsperf and dnsmasq)
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "core/log.h"
#include "dns/dns_query_log.h"
#include "dns/dns_server.h"
#include "dns/fake_ip_pool.h"

namespace {

// A loopback port free for UDP and for TCP (dnsmasq listens on both).
uint16_t freePort() {
  for (;;) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    close(fd);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    bool free = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(t);
    if (free) return ntohs(a.sin_port);
  }
}

// The server core and dnsperf's two: the last CPUs this process may use.
std::vector<int> pickCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  std::reverse(cpus.begin(), cpus.end());
  cpus.resize(std::min<size_t>(cpus.size(), 3));
  return cpus;
}

void pinTo(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(tid, sizeof set, &set);
}

// CPU seconds (user and system) a thread of a process has used.
double cpuSeconds(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks / double(sysconf(_SC_CLK_TCK));
}

struct Run {
  double qps = 0;
  double completed = 0;
};

// dnsperf's "Queries per second:" and "Queries completed:" figures, 0 when
// it did not run.
Run runDnsperf(uint16_t port, const std::string& file, int seconds, const std::string& cores) {
  std::string cmd = "taskset -c " + cores + " dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + file + " -l " +
                    std::to_string(seconds) + " -c 4 -q 256 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[512];
  Run run;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    auto at = s.find("Queries per second:");
    if (at != std::string::npos) run.qps = std::atof(s.c_str() + at + 19);
    at = s.find("Queries completed:");
    if (at != std::string::npos) run.completed = std::atof(s.c_str() + at + 18);
  }
  pclose(p);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (std::system("command -v dnsperf >/dev/null && command -v dnsmasq >/dev/null") != 0) {
    std::fprintf(stderr, "dnsperf and dnsmasq are required\n");
    return 2;
  }
  quor::setLogLevel(quor::LogLevel::Warn);
  char dir[] = "/tmp/quor-dnsbench-XXXXXX";
  std::string tmp = mkdtemp(dir);
  std::string file = tmp + "/queries.txt";
  {
    std::ofstream f(file);
    for (int i = 0; i < 2000; ++i) f << "host" << i << ".bench.test A\n";
  }

  std::vector<int> cores = pickCores();
  if (cores.size() < 3) {
    std::fprintf(stderr, "needs three cores\n");
    return 2;
  }
  const int serverCore = cores[0];
  const std::string perfCores = std::to_string(cores[1]) + "," + std::to_string(cores[2]);

  // Our server: the fake-IP pool answers every A query; the query log
  // records each as the shell's does (a ring of 1,000).
  auto loop = quor::createEventLoop();
  quor::FakeIpPool pool("198.18.0.0/15", 65536);
  quor::DnsRecentLog recent(1000);
  quor::DnsQueryLog queryLog(recent);
  quor::DnsServer server(*loop, &pool);
  server.setQueryLog(&queryLog, "");
  if (server.start("127.0.0.1", 0) != quor::Error::Ok) return 1;
  uint16_t ourPort = server.boundPort();
  std::atomic<pid_t> loopTid{0};
  std::thread runner([&] {
    loopTid = pid_t(syscall(SYS_gettid));
    loop->run();
  });
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(serverCore, &set);
    pthread_setaffinity_np(runner.native_handle(), sizeof set, &set);
  }

  uint16_t dmPort = freePort();
  pid_t dm = fork();
  if (dm == 0) {
    pinTo(0, serverCore);
    std::string port = "--port=" + std::to_string(dmPort);
    execlp("dnsmasq", "dnsmasq", "--no-resolv", "--no-hosts", "--keep-in-foreground", port.c_str(),
           "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root", "--address=/bench.test/10.7.7.7",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(300000);

  while (loopTid == 0) usleep(1000);
  double ours = 0, theirs = 0, ourCpu = 0, theirCpu = 0, ourDone = 0, theirDone = 0;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double c0 = cpuSeconds(getpid(), loopTid);
    Run o = runDnsperf(ourPort, file, seconds, perfCores);
    double c1 = cpuSeconds(getpid(), loopTid);
    Run t = runDnsperf(dmPort, file, seconds, perfCores);
    double c2 = cpuSeconds(dm, dm);
    ourCpu += c1 - c0;
    ourDone += o.completed;
    theirCpu = c2;  // dnsmasq did nothing else
    theirDone += t.completed;
    std::printf("round %d: quor %.0f, dnsmasq %.0f queries/s\n", r + 1, o.qps, t.qps);
    ours = std::max(ours, o.qps);
    theirs = std::max(theirs, t.qps);
    if (t.qps > 0) ratios.push_back(o.qps / t.qps);
  }
  std::sort(ratios.begin(), ratios.end());
  const double ourUs = ourDone > 0 ? ourCpu / ourDone * 1e6 : 0;
  const double theirUs = theirDone > 0 ? theirCpu / theirDone * 1e6 : 0;

  kill(dm, SIGTERM);
  waitpid(dm, nullptr, 0);
  loop->post([&] { loop->stop(); });
  runner.join();
  std::string rm = "rm -rf " + tmp;
  (void)!std::system(rm.c_str());

  std::printf("quor fake-ip DNS server: %.0f queries/s (best, core %d)\n", ours, serverCore);
  std::printf("dnsmasq --address table: %.0f queries/s (best, core %d)\n", theirs, serverCore);
  std::printf("CPU per query: quor %.2f us, dnsmasq %.2f us, quor/dnsmasq %.2f\n", ourUs, theirUs,
              theirUs > 0 ? ourUs / theirUs : 0.0);
  std::printf("median of the rounds' ratios: %.2f\n", ratios.empty() ? 0.0 : ratios[ratios.size() / 2]);
  std::printf("ratio quor/dnsmasq: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
  return ours > 0 && theirs > 0 ? 0 : 1;
}
