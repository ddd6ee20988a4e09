// The TUN device and the lwIP stack on it inside a private network namespace:
// real kernel sockets send through routes into the device, a stand-in
// handler echoes what the stack hands it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "core/log.h"
#include "dispatch/relay.h"
#include "dispatch/relay_buffer_pool.h"
#include "inbound/tun/net_stack.h"
#include "inbound/tun/tun_device.h"
#include "inbound/tun/tun_packet_writer_linux.h"
#include "inbound/tun/tun_read_buffers.h"
#include "netstack/lwip_runtime.h"
#include "support/live_net.h"
#include "support/netns.h"
#include "transport/tls/test_server_cert.h"
#include "transport/tls/tls_stream.h"
#include "transport/tls/tls_test_util.h"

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

struct Options {
  bool plainDevice = false;  // a descriptor without the virtio header: no offload
  bool ipv6 = false;         // fd19::1/64 on the device, 2001:db8::/32 routed into it
};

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
  void withStack(const std::function<void(NetStack&)>& setup, const std::function<void()>& client,
                 Options opt = {}) {
    ns_->run([&] {
      auto loop = createEventLoop();
      auto dev = opt.plainDevice ? createTunDeviceFromFd(plainTun()) : createTunDevice();
      ASSERT_TRUE(dev.hasValue());
      ASSERT_EQ(dev.value()->offloadsTcp(), !opt.plainDevice);
      TunNetConfig cfg;
      cfg.address = "172.19.0.1/24";
      if (opt.ipv6) {
        cfg.ipv6 = kTunIpv6Forward;
        cfg.address6 = "fd19::1/64";
      }
      ASSERT_EQ(dev.value()->configure(cfg), Error::Ok);
      ASSERT_EQ(system("ip route add 203.0.113.0/24 dev Quor && ip route add 198.18.0.0/16 dev Quor"), 0);
      if (opt.ipv6) {
        ASSERT_EQ(system("ip -6 route add 2001:db8::/32 dev Quor"), 0);
      }
      auto stack = createNetStack(*loop, *dev.value());
      ASSERT_TRUE(stack);
      if (opt.ipv6) stack->setIpv6Enabled(true);
      loop_ = loop.get();
      setup(*stack);
      std::thread t([&] {
        client();
        loop->post([&] {
          if (beforeStop_) beforeStop_();
          loop->stop();
        });
      });
      loop->run();
      t.join();
      stack.reset();
      loop_ = nullptr;
    });
  }

  // A TUN descriptor opened without the virtio header, as one handed in
  // from outside may be.
  static int plainTun() {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "Quor", IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) < 0) {
      close(fd);
      fd = -1;
    }
    return fd;
  }

  std::filesystem::path data_;
  std::unique_ptr<test::NetNs> ns_;
  EventLoop* loop_ = nullptr;         // the stack's loop while withStack runs
  std::function<void()> beforeStop_;  // runs on the loop once the client is done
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

// The one's-complement sum of `len` bytes, folded, added to `sum`.
uint32_t onesSum(const uint8_t* p, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (len & 1) sum += uint32_t(p[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// Whether a TCP packet's checksum is right: whole, or, where the kernel
// is left to complete it, once completed the way the kernel does.
bool tcpChecksumRight(const uint8_t* ip, size_t len, bool v6, bool partial) {
  size_t ipLen = v6 ? 40 : size_t(ip[0] & 15) * 4;
  size_t tcpLen = len - ipLen;
  uint8_t pseudo[40] = {};
  size_t addrs = v6 ? 32 : 8;
  std::memcpy(pseudo, ip + (v6 ? 8 : 12), addrs);
  uint32_t head = onesSum(pseudo, addrs, 6 + uint32_t(tcpLen));
  const uint8_t* tcp = ip + ipLen;
  if (!partial) return onesSum(tcp, tcpLen, head) == 0xffff;
  uint16_t completed = static_cast<uint16_t>(~onesSum(tcp, tcpLen));
  std::vector<uint8_t> zeroed(tcp, tcp + tcpLen);
  zeroed[16] = zeroed[17] = 0;
  uint16_t right = static_cast<uint16_t>(~onesSum(zeroed.data(), tcpLen, head));
  return completed == right;
}

// A byte of the downloads' contents: no short period, so a segment out of
// place shows.
uint8_t patternAt(size_t i) { return static_cast<uint8_t>((uint32_t(i) * 2654435761u) >> 24); }

// Reads the socket to its end, counting the bytes and noting the first that
// is not the pattern's; `each` runs after every read.
void receivePattern(int fd, size_t& received, size_t& firstBad, const std::function<void()>& each = {}) {
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && firstBad == SIZE_MAX; ++i) {
      if (buf[size_t(i)] != patternAt(received + size_t(i))) firstBad = received + size_t(i);
    }
    received += static_cast<size_t>(n);
    if (each) each();
  }
}

// Writes `total` pattern bytes to the stream as fast as it takes them, then ends it.
struct Sender {
  StreamPtr s;
  size_t total = 0, sent = 0;
  void pump() {
    uint8_t buf[65536];
    while (sent < total) {
      size_t n = std::min(sizeof buf, total - sent);
      for (size_t i = 0; i < n; ++i) buf[i] = patternAt(sent + i);
      IoResult w = s->write(buf, n);
      if (w.error != Error::Ok) break;
      sent += w.bytes;
    }
    if (sent == total) {
      s->shutdownWrite();
      s->setInterest(0);
    } else {
      s->setInterest(2);
    }
  }
};

// What the stack writes into the device, as a packet socket on it sees the
// kernel take it: every TCP checksum right or, left to the kernel, seeded so
// that the kernel gets it right; TCP packets longer than the MTU offloaded
// (cut into segments of the client's MSS), and none carrying more than that
// MSS otherwise.
struct Capture {
  uint16_t segment;
  bool v6;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  size_t biggest = 0, offloaded = 0, wrong = 0;
  std::string firstWrong;

  Capture(uint16_t wantSegment, bool ipv6) : segment(wantSegment), v6(ipv6) {
    fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    int on = 1, big = 8 << 20;
    setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex("Quor"));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    thread = std::thread([this] { run(); });
  }
  ~Capture() {
    finish();
    if (fd >= 0) close(fd);
  }
  // Stops looking; the counts are final afterwards.
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  void run() {
    std::vector<uint8_t> buf(70000);
    while (!stop) {
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 10 + 40 || from.sll_pkttype == PACKET_OUTGOING) continue;
      VnetHeader h;
      std::memcpy(&h, buf.data(), sizeof h);
      const uint8_t* ip = buf.data() + 10;
      size_t len = static_cast<size_t>(n) - 10;
      size_t ipLen = v6 ? 40 : size_t(ip[0] & 15) * 4;
      if ((v6 ? ip[6] : ip[9]) != IPPROTO_TCP) continue;
      size_t payload = len - ipLen - size_t(ip[ipLen + 12] >> 4) * 4;
      biggest = std::max(biggest, len);
      const uint8_t type = v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
      const bool partial = h.flags & VnetHeader::kNeedsCsum;
      bool ok = tcpChecksumRight(ip, len, v6, partial);
      if (!ok) {
        // nothing more to check
      } else if (h.gsoType != VnetHeader::kGsoNone || len > 1500) {
        ok = h.gsoType == type && h.gsoSize == segment && partial && h.csumStart == ipLen && h.csumOffset == 16;
        if (ok && len > 1500) ++offloaded;
      } else {
        ok = payload <= segment;
      }
      if (!ok && wrong++ == 0) {
        firstWrong = std::string(tcpChecksumRight(ip, len, v6, partial) ? "" : "bad checksum, ") + "len " +
                     std::to_string(len) + " gso " + std::to_string(h.gsoType) + "/" +
                     std::to_string(h.gsoSize) + " flags " + std::to_string(h.flags) + " csum " +
                     std::to_string(h.csumStart) + "+" + std::to_string(h.csumOffset);
      }
    }
  }
};

// Downloads through the real kernel into a client with its own MSS: the
// bytes arrive intact and in order, in segments no longer than that MSS;
// where the device offloads, lwIP's segments are longer than the MTU and
// leave offloaded; where it does not, every packet fits the MTU.
TEST_F(TunStackTest, DownloadsArriveIntactInSegmentsOfTheClientsMss) {
  struct Case {
    const char* name;
    Options opt;
    int clientMss;  // 0: what the device's MTU gives
    uint16_t segment;
  };
  for (const Case& c : {Case{"offloaded", {}, 0, 1460}, Case{"offloaded, MSS 1000", {}, 1000, 1000},
                        Case{"offloaded IPv6", {false, true}, 0, 1440}, Case{"plain device", {true, false}, 0, 1460}}) {
    SCOPED_TRACE(c.name);
    constexpr size_t kTotal = 8 << 20;
    std::vector<std::unique_ptr<Sender>> senders;
    size_t received = 0, firstBad = SIZE_MAX;
    std::unique_ptr<Capture> capture;
    withStack(
        [&](NetStack& st) {
          st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) {
            auto snd = std::make_unique<Sender>();
            snd->s = std::move(s);
            snd->total = kTotal;
            Sender* p = snd.get();
            snd->s->setReadyCallback([p](uint32_t) { p->pump(); });
            p->pump();
            senders.push_back(std::move(snd));
          });
        },
        [&] {
          capture = std::make_unique<Capture>(c.segment, c.opt.ipv6);
          ASSERT_GE(capture->fd, 0);
          int fam = c.opt.ipv6 ? AF_INET6 : AF_INET;
          int fd = socket(fam, SOCK_STREAM, 0);
          timeval tv{10, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          if (c.clientMss) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &c.clientMss, sizeof c.clientMss);
          int rc;
          if (c.opt.ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(443);
            inet_pton(AF_INET6, "2001:db8::7", &a.sin6_addr);
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
          } else {
            auto a = addr4("203.0.113.7", 443);
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
          }
          ASSERT_EQ(rc, 0) << strerror(errno);
          receivePattern(fd, received, firstBad);
          close(fd);
          capture->finish();
        },
        c.opt);
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(firstBad, SIZE_MAX) << "first wrong byte at " << firstBad;
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->wrong, 0u) << capture->firstWrong;
    if (c.opt.plainDevice) {
      EXPECT_LE(capture->biggest, 1500u);
    } else {
      EXPECT_GT(capture->offloaded, 0u) << "nothing left the stack offloaded; biggest " << capture->biggest;
    }
  }
}

// Bytes read straight into the stack's own send memory (a loan) go out
// without a copy and are sent again from there when packets are lost: the
// client gets every byte right through 2% loss, and once all is acknowledged
// the connection holds none of that memory.
TEST_F(TunStackTest, LentWritesSurviveLossAndAreFreedOnceAcknowledged) {
  struct Lender {
    StreamPtr s;
    size_t total = 0, sent = 0, lentWrites = 0;
    void pump() {
      while (sent < total) {
        std::span<uint8_t> loan = s->borrowWriteBuffer();
        if (loan.empty()) break;
        size_t n = std::min(loan.size(), total - sent);
        for (size_t i = 0; i < n; ++i) loan[i] = patternAt(sent + i);
        IoResult w = s->write(loan.data(), n);
        if (w.error != Error::Ok) break;
        sent += w.bytes;
        ++lentWrites;
      }
      s->returnWriteBuffer();
      if (sent == total) {
        s->shutdownWrite();
        s->setInterest(0);
      } else {
        s->setInterest(2);
      }
    }
  };
  constexpr size_t kTotal = 12 << 20;
  std::unique_ptr<Lender> lender;
  size_t received = 0, firstBad = SIZE_MAX, heapDuring = 0, heapAfter = SIZE_MAX;
  withStack(
      [&](NetStack& st) {
        ASSERT_EQ(system("iptables -A INPUT -i Quor -p tcp -m statistic --mode random --probability 0.02 -j DROP"), 0);
        st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) {
          lender = std::make_unique<Lender>();
          lender->s = std::move(s);
          lender->total = kTotal;
          Lender* p = lender.get();
          lender->s->setReadyCallback([p](uint32_t) { p->pump(); });
          p->pump();
        });
      },
      [&] {
        const size_t before = LwipRuntime::heapBytes();
        auto grown = [before] {
          const size_t now = LwipRuntime::heapBytes();
          return now > before ? now - before : 0;
        };
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto a = addr4("203.0.113.8", 443);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        receivePattern(fd, received, firstBad, [&] {
          if (received < kTotal / 2) heapDuring = std::max(heapDuring, grown());
        });
        // The stack's end arrived before the last acknowledgement did.
        for (int i = 0; i < 100; ++i) {
          heapAfter = grown();
          if (heapAfter < 64 * 1024) break;
          usleep(50000);
        }
        close(fd);
      });
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(firstBad, SIZE_MAX) << "first wrong byte at " << firstBad;
  ASSERT_TRUE(lender);
  EXPECT_GT(lender->lentWrites, 0u) << "the stack lent no memory";
  EXPECT_GT(heapDuring, 128u * 1024) << "nothing was held in flight";
  EXPECT_LT(heapAfter, 64u * 1024) << "the finished connection still holds its send memory";
}

// A connection whose reader stalls holds the window it granted in buffers
// the size of what came: a packet that does not fill most of a 64 KiB read
// buffer is copied out of it, and a small one is not put in a 1,600-byte
// pool buffer either.
TEST_F(TunStackTest, AStalledReaderHoldsItsWindowInBuffersTheSizeOfThePackets) {
  struct Case {
    size_t chunk;
    int count;
    useconds_t pause;
  };
  for (Case c : {Case{12 << 10, 48, 3000}, Case{200, 1200, 300}}) {
    SCOPED_TRACE(c.chunk);
    std::vector<StreamPtr> unread;
    // lwIP's heap and the read buffers it holds.
    auto held = [] { return LwipRuntime::heapBytes() + TunReadBuffers::inUse() * TunReadBuffers::kBytes; };
    size_t before = 0, after = 0;
    withStack(
        [&](NetStack& st) {
          st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) { unread.push_back(std::move(s)); });
        },
        [&] {
          // Each send its own packet: no corking behind one not yet read.
          ASSERT_EQ(system("sysctl -qw net.ipv4.tcp_autocorking=0"), 0);
          int fd = socket(AF_INET, SOCK_STREAM, 0);
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto a = addr4("203.0.113.8", 80);
          ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
          usleep(100000);
          before = held();
          // More than the window, a chunk at a time.
          std::vector<uint8_t> chunk(c.chunk, 'x');
          for (int i = 0; i < c.count; ++i) {
            send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            usleep(c.pause);
          }
          usleep(300000);
          after = held();
          close(fd);
        });
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_GT(after - before, size_t(100) << 10) << "the window never filled";
    EXPECT_LT(after - before, size_t(400) << 10) << "buffers held beyond what came";
  }
}

// Small writes to a client that reads nothing fill lwIP's queue of buffers
// long before its bytes: the stream then waits for the peer (or the poll a
// second later) instead of reporting itself writable at once, which spun
// the loop on refused writes.
TEST_F(TunStackTest, AStreamWhoseWritesAreRefusedWaitsForThePeer) {
  StreamPtr stream;
  std::atomic<int> wakes{0};
  int settled = -1, later = -1;
  withStack(
      [&](NetStack& st) {
        st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) {
          stream = std::move(s);
          Stream* p = stream.get();
          p->setReadyCallback([&, p](uint32_t) {
            ++wakes;
            uint8_t b[200] = {};
            while (p->write(b, sizeof b).error == Error::Ok) {
            }
            p->setInterest(2);
          });
          p->setInterest(2);
        });
      },
      [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 8192;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        auto a = addr4("203.0.113.9", 80);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        usleep(600000);  // the client's window is closed by now
        settled = wakes;
        usleep(500000);
        later = wakes;
        close(fd);
      });
  ASSERT_GE(settled, 1) << "the stream never wrote";
  EXPECT_LE(later - settled, 3) << "woken again and again while lwIP refuses the writes";
}

// A TUN connection relayed to a loopback remote, as the dispatcher wires it.
struct RelayedConn {
  RelayBufferPool pool{64, 16384, 8};
  std::unique_ptr<Relay> relay;
  std::atomic<int> remoteFd{-1};  // the remote's end, for the test
  std::atomic<bool> closed{false};
  int remoteRcvBuf = 0;  // for the relay's socket to the remote, when set
  void start(EventLoop& loop, StreamPtr client) {
    auto [fd, remote] = testing::tcpPair();
    if (remoteRcvBuf) ::setsockopt(remote->socket(), SOL_SOCKET, SO_RCVBUFFORCE, &remoteRcvBuf, sizeof remoteRcvBuf);
    relay = std::make_unique<Relay>(loop, std::move(client), std::move(remote), &pool, [this](Relay*) {
      relay.reset();
      closed = true;
    });
    ASSERT_EQ(relay->start(), Error::Ok);
    remoteFd = fd;
  }
  ~RelayedConn() {
    if (remoteFd >= 0) close(remoteFd);
  }
};

// Waits up to `seconds` for `pred`, looking every 20 ms.
bool eventually(const std::function<bool()>& pred, int seconds = 10) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (pred()) return true;
    usleep(20000);
  }
  return pred();
}

// A writer that fills the send buffer from loans until a borrow comes back
// empty, then ends: once the client has taken and acknowledged every byte,
// the connection holds none of the arena. The empty borrow used to leave the
// last loan out, and its 128 KiB block with it.
TEST_F(TunStackTest, AnEmptyBorrowEndsTheLoanSoAnAcknowledgedConnectionHoldsNoBlock) {
  StreamPtr stream;
  size_t sent = 0, received = 0, firstBad = SIZE_MAX, held = SIZE_MAX;
  withStack(
      [&](NetStack& st) {
        st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) {
          stream = std::move(s);
          for (;;) {
            std::span<uint8_t> loan = stream->borrowWriteBuffer();
            if (loan.empty()) break;
            for (size_t i = 0; i < loan.size(); ++i) loan[i] = patternAt(sent + i);
            IoResult w = stream->write(loan.data(), loan.size());
            if (w.error != Error::Ok) break;
            sent += w.bytes;
          }
          stream->shutdownWrite();
        });
      },
      [&] {
        const size_t before = LwipRuntime::heapBytes();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto a = addr4("203.0.113.10", 443);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        receivePattern(fd, received, firstBad);
        // The end arrives before the stack has taken the last acknowledgement.
        eventually([&] {
          const size_t now = LwipRuntime::heapBytes();
          held = now > before ? now - before : 0;
          return held < 64 * 1024;
        }, 5);
        close(fd);
      });
  EXPECT_GT(sent, 64u * 1024) << "nothing was lent";
  EXPECT_EQ(received, sent);
  EXPECT_EQ(firstBad, SIZE_MAX) << "first wrong byte at " << firstBad;
  EXPECT_LT(held, 64u * 1024) << "the acknowledged connection still holds send memory";
}

// A connection's segments leave at the end of the loop turn, from the memory
// its writes were lent. One reset in the same turn frees that memory and a
// second connection's loan takes it over at once: the first client must
// still get its own bytes, then the reset.
TEST_F(TunStackTest, ASegmentHeldToTheTurnsEndIsWrittenBeforeItsLentMemoryIsFreed) {
  constexpr size_t kBytes = 16 * 1024;
  std::vector<StreamPtr> streams;
  bool lent = false;
  size_t received = 0, firstBad = SIZE_MAX, otherReceived = 0;
  int resetErr = 0;
  withStack(
      [&](NetStack& st) {
        st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) {
          streams.push_back(std::move(s));
          if (streams.size() < 2) return;
          loop_->addTimer(0, [&] {
            std::span<uint8_t> loan = streams[0]->borrowWriteBuffer();
            if (loan.size() < kBytes) return;
            for (size_t i = 0; i < kBytes; ++i) loan[i] = patternAt(i);
            if (streams[0]->write(loan.data(), kBytes).bytes != kBytes) return;
            streams[0]->abortOnClose();
            streams[0].reset();
            std::span<uint8_t> other = streams[1]->borrowWriteBuffer();
            if (other.size() < kBytes) return;
            std::memset(other.data(), 0xee, kBytes);
            lent = streams[1]->write(other.data(), kBytes).bytes == kBytes;
            streams[1]->shutdownWrite();
          });
        });
      },
      [&] {
        int fds[2];
        for (int& fd : fds) {
          fd = socket(AF_INET, SOCK_STREAM, 0);
          timeval tv{10, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          auto a = addr4("203.0.113.12", 443);
          ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        }
        receivePattern(fds[0], received, firstBad);
        resetErr = errno;
        otherReceived = testing::recvAll(fds[1]).size();
        for (int fd : fds) close(fd);
      });
  ASSERT_TRUE(lent) << "the second connection lent nothing";
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(firstBad, SIZE_MAX) << "first wrong byte at " << firstBad;
  EXPECT_EQ(resetErr, ECONNRESET);
  EXPECT_EQ(otherReceived, kBytes);
}

// A decrypted TUN client (MITM's server side of TLS over the stack's
// stream): a reset meant for the client reaches it through the TLS layer,
// after the bytes already written, not as a plain end.
TEST_F(TunStackTest, AResetThroughATlsStreamReachesTheTunClient) {
  auto* ctx = new qutls_ctx;
  ctx->server = true;
  ctx->ssl = SSL_CTX_new(TLS_method());
  ASSERT_TRUE(testing::useTestServerCert(ctx->ssl));
  std::unique_ptr<TlsStream> tls;
  bool wrote = false;
  std::string got;
  int sslError = 0, sysErrno = 0;
  withStack(
      [&](NetStack& st) {
        st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) {
          tls = std::make_unique<TlsStream>(std::move(s), ctx, "", "");
          tls->setReadyCallback([&](uint32_t) {
            if (!tls || wrote) return;
            Error e = tls->handshake();
            if (e == Error::Again) {
              tls->setInterest(tls->pending() | Event::Readable);
              return;
            }
            wrote = e == Error::Ok && tls->write("hello", 5).bytes == 5;
            tls->abortOnClose();
            tls.reset();
          });
          tls->setInterest(Event::Readable);
        });
      },
      [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto a = addr4("203.0.113.14", 443);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        SSL_CTX* cctx = SSL_CTX_new(TLS_method());
        SSL* ssl = SSL_new(cctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
          char buf[64];
          int n;
          while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
          sslError = SSL_get_error(ssl, n);
          sysErrno = errno;
        }
        SSL_free(ssl);
        SSL_CTX_free(cctx);
        close(fd);
      });
  qutls_ctx_free(ctx);
  ASSERT_TRUE(wrote) << "the handshake did not finish";
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(sslError, SSL_ERROR_SYSCALL);
  EXPECT_EQ(sysErrno, ECONNRESET) << "the client saw an end, not the reset";
}

// A client that half-closes and then resets: the relay notices the reset at
// once and passes it on to the remote, instead of holding the remote open
// until the half-closed idle limit.
TEST_F(TunStackTest, AClientResetAfterItsFinResetsTheRemoteAtOnce) {
  RelayedConn conn;
  std::string got;
  bool remoteReset = false;
  beforeStop_ = [&] { conn.relay.reset(); };
  withStack(
      [&](NetStack& st) {
        st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) { conn.start(*loop_, std::move(s)); });
      },
      [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        auto a = addr4("203.0.113.11", 80);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        ASSERT_TRUE(eventually([&] { return conn.remoteFd >= 0; }));
        ASSERT_EQ(send(fd, "hello", 5, 0), 5);
        shutdown(fd, SHUT_WR);
        got = testing::recvAll(conn.remoteFd);  // up to the passed-on FIN
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
        // Its side still open, the remote's end leaves CLOSE_WAIT only by a reset.
        remoteReset = eventually([&] {
          tcp_info ti{};
          socklen_t tl = sizeof ti;
          return getsockopt(conn.remoteFd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_state == TCP_CLOSE;
        });
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(conn.remoteFd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (remoteReset) {
          EXPECT_NE(err, 0) << "closed without a reset";
        }
      });
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(remoteReset) << "the remote was not reset after the client's reset";
  EXPECT_TRUE(conn.closed);
}

// The remote fails while the stack still holds bytes for a client that
// reads slowly (its window is small): the client gets every byte and then
// the reset. The stack's unsent bytes were thrown away by an abort at once.
TEST_F(TunStackTest, ARemoteFailureResetsTheClientOnlyOnceTheStackHasDeliveredItsBytes) {
  constexpr size_t kTotal = 600 * 1024;
  RelayedConn conn;
  conn.remoteRcvBuf = 4 << 20;  // everything the remote sends waits at the relay
  size_t received = 0, firstBad = SIZE_MAX;
  int endErrno = 0;
  beforeStop_ = [&] { conn.relay.reset(); };
  withStack(
      [&](NetStack& st) {
        st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) { conn.start(*loop_, std::move(s)); });
      },
      [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 8192;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto a = addr4("203.0.113.13", 80);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        ASSERT_TRUE(eventually([&] { return conn.remoteFd >= 0; }));
        int r = conn.remoteFd.exchange(-1);
        std::vector<uint8_t> data(kTotal);
        for (size_t i = 0; i < kTotal; ++i) data[i] = patternAt(i);
        ASSERT_EQ(send(r, data.data(), data.size(), 0), ssize_t(kTotal));
        eventually([&] { return unsentBytes(r) == 0; });
        linger lg{1, 0};
        setsockopt(r, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(r);
        std::vector<uint8_t> buf(4096);
        for (;;) {
          ssize_t n = recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) {
            endErrno = n < 0 ? errno : 0;
            break;
          }
          for (ssize_t i = 0; i < n && firstBad == SIZE_MAX; ++i)
            if (buf[size_t(i)] != patternAt(received + size_t(i))) firstBad = received + size_t(i);
          received += size_t(n);
          usleep(500);  // slower than the stack sends: it holds bytes when the failure comes
        }
        close(fd);
      });
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(firstBad, SIZE_MAX) << "first wrong byte at " << firstBad;
  EXPECT_EQ(endErrno, ECONNRESET) << "the client's end was no reset: " << strerror(endErrno);
  EXPECT_TRUE(conn.closed);
}

// Downloads to clients that stopped reading hold send memory only up to the
// stack's budget (and a little per connection past it): the writers see
// Again instead. Once the clients read, every byte arrives intact.
TEST_F(TunStackTest, StalledDownloadsStayWithinTheSendBudgetAndResumeIntact) {
  constexpr int kConns = 16;
  constexpr size_t kTotal = 2 << 20, kBudget = 512 << 10;
  struct Writer {
    StreamPtr s;
    std::atomic<size_t> sent{0};
    void pump() {
      uint8_t buf[16384];
      size_t at = sent;
      while (at < kTotal) {
        size_t n = std::min(sizeof buf, kTotal - at);
        for (size_t i = 0; i < n; ++i) buf[i] = patternAt(at + i);
        IoResult w = s->write(buf, n);
        if (w.error != Error::Ok) break;
        at += w.bytes;
      }
      sent = at;
      if (at == kTotal) s->shutdownWrite();
      s->setInterest(at == kTotal ? 0 : 2);
    }
  };
  std::vector<std::unique_ptr<Writer>> writers;
  std::atomic<int> accepted{0};
  size_t grown = 0;
  std::vector<size_t> received(kConns, 0), firstBad(kConns, SIZE_MAX);
  withStack(
      [&](NetStack& st) {
        st.setSendBudget(kBudget);
        st.enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) {
          auto w = std::make_unique<Writer>();
          w->s = std::move(s);
          Writer* p = w.get();
          p->s->setReadyCallback([p](uint32_t) { p->pump(); });
          writers.push_back(std::move(w));
          ++accepted;
          p->pump();
        });
      },
      [&] {
        const size_t before = LwipRuntime::heapBytes();
        std::vector<int> fds;
        for (int i = 0; i < kConns; ++i) {
          int fd = socket(AF_INET, SOCK_STREAM, 0);
          int small = 8192;
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          timeval tv{10, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          auto a = addr4("203.0.113.12", 443);
          ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
          fds.push_back(fd);
        }
        ASSERT_TRUE(eventually([&] { return accepted == kConns; }));
        // Settled: nothing more is written while no client reads.
        size_t last = SIZE_MAX;
        int still = 0;
        eventually([&] {
          size_t total = 0;
          for (int i = 0; i < accepted; ++i) total += writers[size_t(i)]->sent;
          still = total == last ? still + 1 : 0;
          last = total;
          return still >= 10;
        });
        const size_t now = LwipRuntime::heapBytes();
        grown = now > before ? now - before : 0;
        for (int i = 0; i < kConns; ++i) {
          receivePattern(fds[size_t(i)], received[size_t(i)], firstBad[size_t(i)]);
          close(fds[size_t(i)]);
        }
      });
  EXPECT_LT(grown, kBudget + kConns * 48 * 1024) << "stalled downloads held " << grown << " bytes";
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(received[size_t(i)], kTotal) << "connection " << i;
    EXPECT_EQ(firstBad[size_t(i)], SIZE_MAX) << "connection " << i << ": first wrong byte at " << firstBad[size_t(i)];
  }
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
