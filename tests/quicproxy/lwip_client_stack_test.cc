// The client TCP/IP stack of an IP tunnel on lwIP, driven with hand-made
// IPv4 packets: what leaves through the packet-out function and what the
// stack makes of packets fed back in.
#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "inbound/tun/net_stack.h"
#include "quicproxy/ip_tunnel_stack.h"
#include "support/live_net.h"

namespace quor {
namespace {

using Packet = std::vector<uint8_t>;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }

uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

uint16_t ipChecksum(const uint8_t* p, size_t n) { return fold(sum16(p, n)); }

// An IPv4 header for proto from src to dst around payload.
Packet ipv4(const char* src, const char* dst, uint8_t proto, const Packet& payload) {
  Packet p(20 + payload.size());
  p[0] = 0x45;
  put16(&p[2], uint16_t(p.size()));
  p[8] = 64;
  p[9] = proto;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  put16(&p[10], ipChecksum(p.data(), 20));
  std::memcpy(p.data() + 20, payload.data(), payload.size());
  if (proto == 6 && payload.size() >= 20) {
    // The TCP checksum covers a pseudo-header of addresses, protocol and length.
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, &p[12], 8);
    pseudo[9] = proto;
    put16(pseudo + 10, uint16_t(payload.size()));
    put16(&p[36], 0);
    put16(&p[36], fold(sum16(p.data() + 20, payload.size(), sum16(pseudo, 12))));
  }
  return p;
}

Packet tcpSegment(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags) {
  Packet t(20);
  put16(&t[0], sport);
  put16(&t[2], dport);
  put32(&t[4], seq);
  put32(&t[8], ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(&t[14], 65535);
  return t;
}

Packet udpDatagram(uint16_t sport, uint16_t dport, const Packet& data) {
  Packet u(8 + data.size());
  put16(&u[0], sport);
  put16(&u[2], dport);
  put16(&u[4], uint16_t(u.size()));
  std::memcpy(u.data() + 8, data.data(), data.size());
  return u;
}

std::string addrText(const uint8_t* p) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, p, buf, sizeof buf);
  return buf;
}

class ClientStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = createEventLoop();
    stack = LwipClientStack::create(*loop, 1280, [this](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
    ASSERT_TRUE(stack);
  }
  void TearDown() override { stack.reset(); }

  // The next packet out of the stack with the given IP protocol.
  const Packet* waitFor(uint8_t proto, size_t from = 0) {
    const Packet* found = nullptr;
    testing::runUntil(*loop, [&] {
      for (size_t i = from; i < out.size(); ++i)
        if (out[i].size() >= 20 && out[i][9] == proto) return (found = &out[i]) != nullptr;
      return false;
    });
    return found;
  }

  // Connects from 10.0.0.2 to 203.0.113.5:80 and answers the SYN (server
  // ISN 1000); null when no stream came.
  StreamPtr handshake(uint16_t& sport, uint32_t& isn) {
    if (!stack->setAddress("10.0.0.2")) return nullptr;
    StreamPtr stream;
    stack->connect(Endpoint::fromIp("203.0.113.5", 80, false), keep, [&](Result<StreamPtr> r) {
      if (r) stream = r.take();
    });
    const Packet* syn = waitFor(6);
    if (!syn) return nullptr;
    sport = be16(&(*syn)[20]);
    isn = be32(&(*syn)[24]);
    stack->input(ipv4("203.0.113.5", "10.0.0.2", 6, tcpSegment(80, sport, 1000, isn + 1, 0x12)));
    testing::runUntil(*loop, [&] { return stream != nullptr; });
    return stream;
  }

  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<IpTunnelStack> stack;
  std::vector<Packet> out;
  std::shared_ptr<void> keep = std::make_shared<int>(0);
};

TEST_F(ClientStackTest, SynLeavesFromTheTunnelAddressAndRefusalIsRejected) {
  ASSERT_TRUE(stack->setAddress("10.0.0.2"));
  bool done = false;
  Error result = Error::Ok;
  stack->connect(Endpoint::fromIp("203.0.113.5", 80, false), keep, [&](Result<StreamPtr> r) {
    done = true;
    result = r ? Error::Ok : r.error();
  });
  const Packet* syn = waitFor(6);
  ASSERT_NE(syn, nullptr);
  EXPECT_EQ(addrText(&(*syn)[12]), "10.0.0.2");
  EXPECT_EQ(addrText(&(*syn)[16]), "203.0.113.5");
  EXPECT_EQ(be16(&(*syn)[22]), 80);
  EXPECT_EQ((*syn)[33] & 0x02, 0x02);
  EXPECT_EQ(stack->activeCount(), 1u);
  const uint16_t sport = be16(&(*syn)[20]);
  const uint32_t isn = be32(&(*syn)[24]);
  stack->input(ipv4("203.0.113.5", "10.0.0.2", 6, tcpSegment(80, sport, 0, isn + 1, 0x14)));
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return done; }));
  EXPECT_EQ(result, Error::Rejected);
  EXPECT_EQ(stack->activeCount(), 0u);
}

TEST_F(ClientStackTest, HandshakeGivesAStreamThatWithdrawingTheAddressEnds) {
  uint16_t sport = 0;
  uint32_t isn = 0;
  StreamPtr stream = handshake(sport, isn);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->write("hi", 2).error, Error::Ok);
  stack->setAddress("");
  uint8_t buf[8];
  IoResult r = stream->read(buf, sizeof buf);
  EXPECT_NE(r.error, Error::Ok);
  EXPECT_NE(r.error, Error::Again);
}

// Tunnel packets crossed the internet: a segment whose checksum is wrong never
// reaches the stream, the same segment with the right one does.
TEST_F(ClientStackTest, CorruptedSegmentsAreDropped) {
  uint16_t sport = 0;
  uint32_t isn = 0;
  StreamPtr stream = handshake(sport, isn);
  ASSERT_TRUE(stream);

  Packet data = tcpSegment(80, sport, 1001, isn + 1, 0x18);
  data.insert(data.end(), {'a', 'b', 'c'});
  Packet good = ipv4("203.0.113.5", "10.0.0.2", 6, data);
  Packet bad = good;
  bad.back() ^= 0x20;  // "abC": the checksum no longer matches
  stack->input(bad);
  testing::runUntil(*loop, [] { return false; }, 100);
  uint8_t buf[8];
  EXPECT_EQ(stream->read(buf, sizeof buf).error, Error::Again);
  stack->input(good);
  IoResult r;
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return (r = stream->read(buf, sizeof buf)).error != Error::Again; }));
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.bytes), "abc");
}

TEST_F(ClientStackTest, ConnectRefusals) {
  struct Case {
    const char* address;
    Endpoint target;
    Error want;
  };
  Endpoint named;
  named.host = "example.test";
  named.port = 80;
  const Case cases[] = {
      {"", Endpoint::fromIp("203.0.113.5", 80, false), Error::Closed},
      {"10.0.0.2", named, Error::Route},
      {"10.0.0.2", Endpoint::fromIp("2001:db8::1", 80, true), Error::Route},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.toString());
    ASSERT_TRUE(stack->setAddress(c.address));
    bool called = false, inside = true;
    Error got = Error::Ok;
    stack->connect(c.target, keep, [&](Result<StreamPtr> r) {
      called = true;
      got = r ? Error::Ok : r.error();
      EXPECT_FALSE(inside) << "completed inside connect";
    });
    inside = false;
    ASSERT_TRUE(testing::runUntil(*loop, [&] { return called; }));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_FALSE(stack->setAddress("not-an-address"));
}

TEST_F(ClientStackTest, UdpRoundTripQueueLimitAndAddressChange) {
  ASSERT_TRUE(stack->setAddress("10.0.0.2"));
  DatagramPtr udp = stack->openUdp(keep);
  ASSERT_TRUE(udp);
  const uint8_t query[] = {1, 2, 3, 4};
  EXPECT_EQ(udp->sendTo(query, sizeof query, Endpoint::fromIp("203.0.113.53", 53, false)).bytes, sizeof query);
  const Packet* sent = waitFor(17);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(addrText(&(*sent)[12]), "10.0.0.2");
  EXPECT_EQ(be16(&(*sent)[22]), 53);
  const uint16_t sport = be16(&(*sent)[20]);

  // A reply cut by a short buffer, and one for another address that is dropped.
  Packet big(40, 7);
  stack->input(ipv4("203.0.113.53", "10.0.0.9", 17, udpDatagram(53, sport, Packet(3, 9))));
  stack->input(ipv4("203.0.113.53", "10.0.0.2", 17, udpDatagram(53, sport, big)));
  uint8_t buf[16];
  Endpoint from;
  IoResult r;
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return (r = udp->recvFrom(buf, sizeof buf, from)).error == Error::Ok; }));
  EXPECT_EQ(r.bytes, 16u);
  EXPECT_EQ(from.toString(), "203.0.113.53:53");
  EXPECT_EQ(udp->recvFrom(buf, sizeof buf, from).error, Error::Again);

  for (int i = 0; i < 300; ++i)
    stack->input(ipv4("203.0.113.53", "10.0.0.2", 17, udpDatagram(53, sport, Packet(1, uint8_t(i)))));
  int count = 0, first = -1;
  while (udp->recvFrom(buf, sizeof buf, from).error == Error::Ok) {
    if (first < 0) first = buf[0];
    ++count;
  }
  EXPECT_EQ(count, 256);
  EXPECT_EQ(first, 300 - 256);

  // The socket outlives a withdrawn address and sends again under the new one.
  ASSERT_TRUE(stack->setAddress(""));
  ASSERT_TRUE(stack->setAddress("10.0.0.3"));
  const size_t before = out.size();
  udp->sendTo(query, sizeof query, Endpoint::fromIp("203.0.113.53", 53, false));
  const Packet* again = waitFor(17, before);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(addrText(&(*again)[12]), "10.0.0.3");
  EXPECT_EQ(udp->sendTo(query, sizeof query, Endpoint::fromIp("2001:db8::1", 53, true)).error, Error::Route);
}

// A TUN device in memory: the test pushes packets in, the stack reads them.
class MemoryTun final : public TunDevice {
 public:
  IoResult read(std::span<uint8_t> buf) override {
    if (in_.empty()) return IoResult::fail(Error::Again);
    Packet p = std::move(in_.front());
    in_.pop_front();
    if (p.size() > buf.size()) return IoResult::fail(Error::Mem);
    std::memcpy(buf.data(), p.data(), p.size());
    return IoResult::ok(p.size());
  }
  IoResult write(std::span<const uint8_t> packet) override { return IoResult::ok(packet.size()); }
  IoResult writePieces(PacketPieces pieces, const TcpOffload*) override {
    size_t n = 0;
    for (auto& piece : pieces) n += piece.size();
    return IoResult::ok(n);
  }
  int nativeHandle() const override { return -1; }
  uint32_t mtu() const override { return 1500; }
  std::string_view name() const override { return "mem"; }
  Error configure(const TunNetConfig&) override { return Error::Ok; }
  void startReader(EventLoop&, PacketCallback cb) override { ready_ = std::move(cb); }
  void stopReader() override { ready_ = nullptr; }
  void push(Packet p) {
    in_.push_back(std::move(p));
    if (ready_) ready_();
  }

 private:
  std::deque<Packet> in_;
  PacketCallback ready_;
};

// The tunnel server picks the source of what it sends: one that equals a
// local program's TUN flow must not reach that flow, whose datagrams go out
// DIRECT as the program's own.
TEST_F(ClientStackTest, TunnelDatagramsNeverReachATunFlowOfTheSameSource) {
  MemoryTun tun;
  NetStackPtr tunStack = createNetStack(*loop, tun);
  ASSERT_TRUE(tunStack);
  std::vector<std::pair<std::string, Packet>> fromTun;  // destination, payload
  tunStack->enableUdp([&](const Endpoint&, const Endpoint& dst, std::span<const uint8_t> payload) {
    fromTun.emplace_back(dst.toString(), Packet(payload.begin(), payload.end()));
  });
  tun.push(ipv4("198.18.0.7", "203.0.113.9", 17, udpDatagram(5353, 53, Packet{1})));
  ASSERT_EQ(fromTun.size(), 1u);

  ASSERT_TRUE(stack->setAddress("10.0.0.2"));
  DatagramPtr udp = stack->openUdp(keep);
  ASSERT_TRUE(udp);
  udp->sendTo(Packet{2}.data(), 1, Endpoint::fromIp("203.0.113.53", 53, false));
  const Packet* sent = waitFor(17);
  ASSERT_NE(sent, nullptr);
  const uint16_t tunnelPort = be16(&(*sent)[20]);

  stack->input(ipv4("198.18.0.7", "10.0.0.2", 17, udpDatagram(5353, 4444, Packet{0xee})));
  stack->input(ipv4("198.18.0.7", "10.0.0.2", 17, udpDatagram(5353, tunnelPort, Packet{3})));
  uint8_t buf[16];
  Endpoint from;
  IoResult r;
  const bool received =
      testing::runUntil(*loop, [&] { return (r = udp->recvFrom(buf, sizeof buf, from)).error == Error::Ok; });
  EXPECT_EQ(fromTun.size(), 1u) << "injected towards " << fromTun.back().first;
  ASSERT_TRUE(received);  // the tunnel's own socket gets what is addressed to it
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(from.toString(), "198.18.0.7:5353");

  // The flow itself still works.
  tun.push(ipv4("198.18.0.7", "203.0.113.9", 17, udpDatagram(5353, 53, Packet{4})));
  ASSERT_EQ(fromTun.size(), 2u);
  EXPECT_EQ(fromTun.back(), (std::pair<std::string, Packet>{"203.0.113.9:53", Packet{4}}));
  udp.reset();
  stack.reset();
}

TEST_F(ClientStackTest, InitialSequenceNumbersAreNotACounter) {
  ASSERT_TRUE(stack->setAddress("10.0.0.2"));
  std::vector<uint32_t> isns;
  for (int i = 0; i < 4; ++i) {
    const size_t before = out.size();
    stack->connect(Endpoint::fromIp("203.0.113.5", 80, false), keep, [](Result<StreamPtr>) {});
    const Packet* syn = waitFor(6, before);
    ASSERT_NE(syn, nullptr);
    isns.push_back(be32(&(*syn)[24]));
  }
  // lwIP's own generator would hand out numbers a few thousand apart.
  for (size_t i = 1; i < isns.size(); ++i) {
    const uint32_t gap = isns[i] - isns[i - 1];
    EXPECT_TRUE(gap > 1000000u && gap < 0xfff00000u) << "gap " << gap;
  }
}

}  // namespace
}  // namespace quor
