// The TUN device and the lwIP stack on it inside a private network namespace:
// real kernel sockets send through routes into the device, a stand-in
// handler echoes what the stack hands it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "core/log.h"
#include "inbound/tun/net_stack.h"
#include "inbound/tun/tun_device.h"
#include "support/netns.h"

namespace quor {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

sockaddr_in addr4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int udpSocket() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

class TunStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::canUseNetNs() || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    data_ = std::filesystem::temp_directory_path() / ("quor-tun-" + std::to_string(getpid()));
    std::filesystem::create_directories(data_);
    setenv("QUOR_DATA_DIR", data_.c_str(), 1);
    ns_ = std::make_unique<test::NetNs>();
    ASSERT_TRUE(ns_->ok());
  }
  void TearDown() override {
    ns_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }

  // Opens and configures the device, builds the stack, runs the loop while
  // `client` runs on another thread of the namespace.
  void withStack(const std::function<void(NetStack&)>& setup, const std::function<void()>& client) {
    ns_->run([&] {
      auto loop = createEventLoop();
      auto dev = createTunDevice();
      ASSERT_TRUE(dev.hasValue());
      TunNetConfig cfg;
      cfg.address = "172.19.0.1/24";
      ASSERT_EQ(dev.value()->configure(cfg), Error::Ok);
      ASSERT_EQ(system("ip route add 203.0.113.0/24 dev Quor && ip route add 198.18.0.0/16 dev Quor"), 0);
      auto stack = createNetStack(*loop, *dev.value());
      ASSERT_TRUE(stack);
      setup(*stack);
      std::thread t([&] {
        client();
        loop->post([&] { loop->stop(); });
      });
      loop->run();
      t.join();
      stack.reset();
    });
  }

  std::filesystem::path data_;
  std::unique_ptr<test::NetNs> ns_;
};

// A stream echo that reads and writes until the client closes.
struct Echo {
  StreamPtr s;
  std::vector<uint8_t> pending;
  void pump() {
    uint8_t buf[16384];
    for (;;) {
      while (!pending.empty()) {
        IoResult w = s->write(pending.data(), pending.size());
        if (w.error != Error::Ok) break;
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(w.bytes));
      }
      if (!pending.empty()) break;
      IoResult r = s->read(buf, sizeof buf);
      if (r.error == Error::Ok) {
        pending.assign(buf, buf + r.bytes);
        continue;
      }
      if (r.error == Error::Eof) s->shutdownWrite();
      break;
    }
    s->setInterest(pending.empty() ? 1 : 3);
  }
};

TEST_F(TunStackTest, TcpToAnyAddressIsAcceptedWithItsDestinationAndEchoesBulkData) {
  std::vector<std::unique_ptr<Echo>> echoes;
  Endpoint seenDst, seenSrc;
  std::string received;
  withStack(
      [&](NetStack& st) {
        st.enableTcp([&](const Endpoint& src, const Endpoint& dst, StreamPtr s) {
          seenSrc = src;
          seenDst = dst;
          auto e = std::make_unique<Echo>();
          e->s = std::move(s);
          Echo* p = e.get();
          e->s->setReadyCallback([p](uint32_t) { p->pump(); });
          e->s->setInterest(1);
          echoes.push_back(std::move(e));
        });
      },
      [&] {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto a = addr4("203.0.113.7", 443);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Several windows' worth: a window stuck at zero would stall here.
        std::string data(2 << 20, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
        std::thread writer([&] {
          size_t off = 0;
          while (off < data.size()) {
            ssize_t n = send(c, data.data() + off, data.size() - off, 0);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
          shutdown(c, SHUT_WR);
        });
        char buf[65536];
        for (;;) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          received.append(buf, static_cast<size_t>(n));
        }
        writer.join();
        close(c);
        EXPECT_EQ(received.size(), data.size());
        EXPECT_TRUE(received == data);
      });
  EXPECT_EQ(seenDst.ip, "203.0.113.7");
  EXPECT_EQ(seenDst.port, 443);
  EXPECT_EQ(seenSrc.ip, "172.19.0.1");
}

TEST_F(TunStackTest, UdpRepliesComeFromEachDestinationOneSocketTalksTo) {
  NetStack* stack = nullptr;
  withStack(
      [&](NetStack& st) {
        stack = &st;
        st.enableUdp([&](const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> p) {
          std::string r = "re:" + std::string(p.begin(), p.end());
          stack->sendUdp(src, dst, {reinterpret_cast<const uint8_t*>(r.data()), r.size()});
        });
      },
      [&] {
        int s = udpSocket();
        for (auto [ip, port] : {std::pair{"203.0.113.9", 5000}, std::pair{"203.0.113.10", 6000}}) {
          auto a = addr4(ip, static_cast<uint16_t>(port));
          ASSERT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
          char buf[64];
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
          ASSERT_EQ(n, 4) << ip;
          EXPECT_EQ(std::string(buf, 4), "re:x");
          char txt[32];
          inet_ntop(AF_INET, &from.sin_addr, txt, sizeof txt);
          EXPECT_EQ(std::string(txt), ip);
          EXPECT_EQ(ntohs(from.sin_port), port);
        }
        close(s);
      });
}

TEST_F(TunStackTest, SixHundredUdpFlowsAllServedAndTheTableStaysBounded) {
  NetStack* stack = nullptr;
  size_t maxFlows = 0;
  withStack(
      [&](NetStack& st) {
        stack = &st;
        st.enableUdp([&](const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> p) {
          maxFlows = std::max(maxFlows, stack->udpFlowCount());
          stack->sendUdp(src, dst, p);
        });
      },
      [&] {
        std::vector<int> socks;
        auto a = addr4("203.0.113.20", 7000);
        int answered = 0;
        for (int i = 0; i < 600; ++i) {
          int s = udpSocket();
          socks.push_back(s);
          std::string m = std::to_string(i);
          sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
          char buf[32];
          ssize_t n = recv(s, buf, sizeof buf, 0);
          if (n == static_cast<ssize_t>(m.size()) && std::string(buf, m.size()) == m) ++answered;
        }
        EXPECT_EQ(answered, 600);
        // The first flow gave way to newer ones and is served again as new.
        sendto(socks[0], "again", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        char buf[32];
        EXPECT_EQ(recv(socks[0], buf, sizeof buf, 0), 5);
        for (int s : socks) close(s);
      });
  EXPECT_LE(maxFlows, 512u);
  EXPECT_GE(maxFlows, 500u);
}

TEST_F(TunStackTest, BroadcastAndMulticastNeverReachTheHandler) {
  std::vector<std::string> seen;
  withStack(
      [&](NetStack& st) {
        st.setFakeIpRange("198.18.0.0/16");
        st.setTunNetwork("172.19.0.1/24");
        st.enableUdp([&](const Endpoint&, const Endpoint& dst, std::span<const uint8_t>) { seen.push_back(dst.ip); });
      },
      [&] {
        int s = udpSocket();
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        system("ip route add 224.0.0.0/4 dev Quor");
        for (const char* ip : {"198.18.255.255", "224.0.0.251", "172.19.0.255", "198.18.0.5"}) {
          auto a = addr4(ip, 9999);
          sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        usleep(300000);
        close(s);
      });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "198.18.0.5");
}

TEST_F(TunStackTest, EchoHandlerAnswersWithItsTtlOrLeavesThePingToTheStack) {
  NetStack* stack = nullptr;
  std::string forwarded, local;
  withStack(
      [&](NetStack& st) {
        stack = &st;
        st.setIcmpEchoHandler([&](const Endpoint& src, const Endpoint& dst, uint16_t id, uint16_t seq,
                                  std::span<const uint8_t> p) {
          if (dst.ip != "203.0.113.50") return false;
          std::vector<uint8_t> copy(p.begin(), p.end());
          stack->writeIcmpEchoReply(src, dst, id, seq, 0, copy);
          return true;
        });
      },
      [&] {
        forwarded = run("ping -c 1 -W 2 203.0.113.50");
        local = run("ping -c 1 -W 2 203.0.113.51");
      });
  EXPECT_NE(forwarded.find("ttl=64"), std::string::npos) << forwarded;
  EXPECT_NE(local.find("ttl=255"), std::string::npos) << local;
}

TEST_F(TunStackTest, ADeletedDeviceStopsTheReaderOnceInsteadOfSpinning) {
  std::vector<std::string> lines;
  std::mutex mu;
  setLogTap([&](LogLevel, std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    if (line.find("[tun] device") != std::string_view::npos) lines.emplace_back(line);
  });
  double cpuMs = 0;
  std::atomic<int> told{0};
  withStack([&](NetStack& stack) { stack.setDeviceLostHandler([&] { ++told; }); },
            [&] {
              ASSERT_EQ(system("ip link del Quor"), 0);
              usleep(100000);
              rusage before{}, after{};
              getrusage(RUSAGE_SELF, &before);
              usleep(500000);
              getrusage(RUSAGE_SELF, &after);
              auto ms = [](const rusage& r) {
                return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
              };
              cpuMs = ms(after) - ms(before);
            });
  setLogTap({});
  EXPECT_LT(cpuMs, 200.0) << "the loop keeps polling a dead descriptor";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[tun] device Quor is gone (read failed), TUN reader stopped"), std::string::npos) << lines[0];
  EXPECT_EQ(told.load(), 1) << "the owner is told once, so it can close what the device carried";
}

}  // namespace
}  // namespace quor
