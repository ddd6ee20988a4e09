// Peers for the DNS tests: a loop runner, an in-process fake upstream (UDP
// and TCP on one loopback port) and a dnsmasq process on a free port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "dns/test_dns_util.h"

namespace quor::test {

// Runs the loop until pred holds or maxMs passed; true when pred held.
inline bool runUntil(EventLoop& loop, const std::function<bool()>& pred, uint32_t maxMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  bool ok = pred();
  if (ok) return true;
  std::function<void()> tick;
  tick = [&] {
    if (pred()) {
      ok = true;
      loop.stop();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      loop.stop();
      return;
    }
    loop.addTimer(2, tick);
  };
  loop.addTimer(0, tick);
  loop.run();
  return ok;
}

inline uint16_t boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  // The port sits at the same place in both families' addresses.
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A UDP+TCP DNS peer on 127.0.0.1 (or ::1). The handler sees each query and
// returns the reply to send (none: stay silent).
class FakeUpstream {
 public:
  using Handler = std::function<std::optional<Bytes>(const Bytes& query, bool tcp)>;

  FakeUpstream(EventLoop& loop, Handler h, bool ipv6 = false) : loop_(loop), handler_(std::move(h)) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      udp_ = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_storage a{};
      socklen_t alen = 0;
      auto setPort = [&](uint16_t p) {
        if (ipv6) {
          auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
          a6->sin6_family = AF_INET6;
          a6->sin6_addr = in6addr_loopback;
          a6->sin6_port = htons(p);
          alen = sizeof(sockaddr_in6);
        } else {
          auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
          a4->sin_family = AF_INET;
          a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a4->sin_port = htons(p);
          alen = sizeof(sockaddr_in);
        }
      };
      setPort(0);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&a), alen);
      uint16_t p = boundPort(udp_);
      tcp_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setPort(p);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), alen) == 0 && listen(tcp_, 16) == 0) {
        port_ = p;
      } else {
        ::close(udp_);
        ::close(tcp_);
      }
    }
    loop_.watch(udp_, 1, [this](int, uint32_t) { onUdp(); });
    loop_.watch(tcp_, 1, [this](int, uint32_t) { onAccept(); });
  }
  ~FakeUpstream() {
    loop_.unwatch(udp_);
    loop_.unwatch(tcp_);
    ::close(udp_);
    ::close(tcp_);
    for (auto& [fd, buf] : conns_) {
      loop_.unwatch(fd);
      ::close(fd);
    }
  }
  uint16_t port() const { return port_; }
  int udpQueries = 0;
  int tcpQueries = 0;

 private:
  void onUdp() {
    uint8_t buf[65536];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    ++udpQueries;
    auto reply = handler_(Bytes(buf, buf + n), false);
    if (reply) sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
  void onAccept() {
    int fd = accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) return;
    conns_[fd] = {};
    loop_.watch(fd, 1, [this](int s, uint32_t) { onTcp(s); });
  }
  void onTcp(int fd) {
    uint8_t buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      loop_.unwatch(fd);
      ::close(fd);
      conns_.erase(fd);
      return;
    }
    Bytes& in = conns_[fd];
    in.insert(in.end(), buf, buf + n);
    while (in.size() >= 2) {
      size_t len = (size_t(in[0]) << 8) | in[1];
      if (in.size() < 2 + len) break;
      Bytes q(in.begin() + 2, in.begin() + 2 + long(len));
      in.erase(in.begin(), in.begin() + 2 + long(len));
      ++tcpQueries;
      if (auto reply = handler_(q, true)) {
        Bytes framed{uint8_t(reply->size() >> 8), uint8_t(reply->size())};
        framed.insert(framed.end(), reply->begin(), reply->end());
        (void)!::write(fd, framed.data(), framed.size());
      }
    }
  }

  EventLoop& loop_;
  Handler handler_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::map<int, Bytes> conns_;
};

// A reply to query q with the given A/AAAA addresses (by the question type).
inline Bytes answerFor(const Bytes& q, const std::vector<std::string>& v4, const std::vector<std::string>& v6,
                       uint8_t rcode = 0, bool tc = false, uint32_t ttl = 300) {
  std::string name;
  uint16_t type = 0, cls = 0;
  parseDnsQuestion(q, name, type, cls);
  ReplyBuilder b(uint16_t((q[0] << 8) | q[1]), name, type, rcode, tc);
  if (type == 1)
    for (auto& a : v4) b.a(a, ttl);
  if (type == 28)
    for (auto& a : v6) b.aaaa(a, ttl);
  return b.bytes();
}

inline bool commandExists(const char* cmd) {
  std::string c = std::string("command -v ") + cmd + " >/dev/null 2>&1";
  return std::system(c.c_str()) == 0;
}

// dnsmasq answering from its own --address / --host-record table on a free
// loopback port; its query log lands in a temporary file.
class Dnsmasq {
 public:
  explicit Dnsmasq(std::vector<std::string> records) {
    char dir[] = "/tmp/quor-dnsmasq-XXXXXX";
    dir_ = mkdtemp(dir);
    logFile_ = dir_ + "/queries.log";
    // A port free for UDP may be taken for TCP by a parallel test, and
    // dnsmasq then exits at once: another port is tried.
    for (int attempt = 0; attempt < 20 && !ready_; ++attempt) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      port_ = boundPort(fd);
      ::close(fd);
      std::vector<std::string> args = {"dnsmasq", "--no-resolv", "--no-hosts", "--keep-in-foreground",
                                       "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
                                       "--bind-interfaces", "--log-queries",
                                       "--log-facility=" + logFile_, "--pid-file=" + dir_ + "/pid",
                                       "--user=root", "--cache-size=0"};
      for (auto& r : records) args.push_back(r);
      pid_ = fork();
      if (pid_ == 0) {
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devnull, 1);
        dup2(err < 0 ? devnull : err, 2);
        execvp("dnsmasq", argv.data());
        _exit(127);
      }
      ready_ = waitReady();
      if (!ready_) {
        stop();
        std::ifstream e(dir_ + "/stderr");
        std::getline(e, lastError_, '\0');
      }
    }
  }
  ~Dnsmasq() {
    stop();
    std::string rm = "rm -rf " + dir_;
    (void)!std::system(rm.c_str());
  }
  bool ready() const { return ready_; }
  // What the last try that did not start wrote to its standard error.
  const std::string& lastError() const { return lastError_; }
  uint16_t port() const { return port_; }
  // Lines of the query log that show a query of this type for this name.
  int queriesFor(const std::string& type, const std::string& name) const {
    std::ifstream f(logFile_);
    std::string line;
    int n = 0;
    std::string needle = "query[" + type + "] " + name + " ";
    while (std::getline(f, line))
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool waitReady() {
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{0, 50000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto q = query(1, "ready.probe", 1);
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      uint8_t buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      ::close(fd);
      if (n > 0) return true;
    }
    return false;
  }

  std::string dir_, logFile_, lastError_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace quor::test
