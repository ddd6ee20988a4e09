// Queries per second of the DNS server answering from the fake-IP pool,
// measured with dnsperf, beside dnsmasq answering the same names from its own
// --address table on the same machine. Prints both figures, the ratio last.
// Usage: dns_fakeip_bench [seconds]   (needs dnsperf and dnsmasq)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/event_loop.h"
#include "core/log.h"
#include "dns/dns_server.h"
#include "dns/fake_ip_pool.h"

namespace {

uint16_t freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// dnsperf's "Queries per second:" figure, 0 when it did not run.
double runDnsperf(uint16_t port, const std::string& file, int seconds) {
  std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + file + " -l " +
                    std::to_string(seconds) + " -c 4 -q 256 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double qps = 0;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    auto at = s.find("Queries per second:");
    if (at != std::string::npos) qps = std::atof(s.c_str() + at + 19);
  }
  pclose(p);
  return qps;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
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

  // Our server: the fake-IP pool answers every A query.
  auto loop = quor::createEventLoop();
  quor::FakeIpPool pool("198.18.0.0/15", 65536);
  quor::DnsServer server(*loop, &pool);
  if (server.start("127.0.0.1", 0) != quor::Error::Ok) return 1;
  uint16_t ourPort = server.boundPort();
  std::thread runner([&] { loop->run(); });

  uint16_t dmPort = freeUdpPort();
  pid_t dm = fork();
  if (dm == 0) {
    std::string port = "--port=" + std::to_string(dmPort);
    execlp("dnsmasq", "dnsmasq", "--no-resolv", "--no-hosts", "--keep-in-foreground", port.c_str(),
           "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root", "--address=/bench.test/10.7.7.7",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(300000);

  double ours = runDnsperf(ourPort, file, seconds);
  double theirs = runDnsperf(dmPort, file, seconds);

  kill(dm, SIGTERM);
  waitpid(dm, nullptr, 0);
  loop->post([&] { loop->stop(); });
  runner.join();
  std::string rm = "rm -rf " + tmp;
  (void)!std::system(rm.c_str());

  std::printf("quor fake-ip DNS server: %.0f queries/s\n", ours);
  std::printf("dnsmasq --address table: %.0f queries/s\n", theirs);
  std::printf("ratio quor/dnsmasq: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
  return ours > 0 && theirs > 0 ? 0 : 1;
}
