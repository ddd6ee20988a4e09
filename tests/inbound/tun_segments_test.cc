// The lwIP stack of the TUN fed hand-made packets through an in-memory
// device: TCP segment sequences and IP headers that a kernel client does not
// send at will (a SYN on a connection in TIME-WAIT, a window of one-byte
// segments out of order, IPv6 extension headers, many fragments).
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUOR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOR_LEAK_CHECK 1
#endif
#endif
#ifdef QUOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "core/event_loop.h"
#include "inbound/tun/net_stack.h"
#include "inbound/tun/tun_device.h"
#include "support/log_capture.h"

extern "C" {
#include "lwip/opt.h"
}

namespace quor {
namespace {

using Bytes = std::vector<uint8_t>;

class MemoryTun final : public TunDevice {
 public:
  std::deque<Bytes> in;
  std::vector<Bytes> out;
  // Above the MTU (as on a TUN that offloads), packets shorter than a
  // super-packet land in lwIP buffers exactly their size: a read past one
  // is a read past its heap block.
  size_t maxPacketBytes = 0;

  IoResult read(std::span<uint8_t> buf) override {
    if (in.empty()) return {0, Error::Again};
    Bytes p = std::move(in.front());
    in.pop_front();
    if (p.size() > buf.size()) return {0, Error::Mem};
    std::memcpy(buf.data(), p.data(), p.size());
    return {p.size(), Error::Ok};
  }
  IoResult write(std::span<const uint8_t> packet) override {
    out.emplace_back(packet.begin(), packet.end());
    return {packet.size(), Error::Ok};
  }
  IoResult writePieces(PacketPieces pieces, const TcpOffload*) override {
    Bytes v;
    for (auto piece : pieces) v.insert(v.end(), piece.begin(), piece.end());
    out.push_back(std::move(v));
    return {out.back().size(), Error::Ok};
  }
  int nativeHandle() const override { return -1; }
  uint32_t mtu() const override { return 1500; }
  size_t maxPacket() const override { return maxPacketBytes ? maxPacketBytes : mtu(); }
  std::string_view name() const override { return "mem"; }
  Error configure(const TunNetConfig&) override { return Error::Ok; }
};

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

struct Addr {
  bool v6 = false;
  uint8_t ip[16] = {};
  uint16_t port = 0;
};

Addr addr(const char* ip, uint16_t port) {
  Addr a;
  a.port = port;
  a.v6 = std::strchr(ip, ':') != nullptr;
  inet_pton(a.v6 ? AF_INET6 : AF_INET, ip, a.ip);
  return a;
}

void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}
uint32_t get16(const Bytes& b, size_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }
uint32_t get32(const Bytes& b, size_t at) { return (get16(b, at) << 16) | get16(b, at + 2); }

// An IP packet around `l4`: IPv4 (proto) or IPv6 with `ext` extension
// headers before it (their first next-header byte is filled in here).
Bytes ipPacket(const Addr& src, const Addr& dst, uint8_t proto, const Bytes& l4, Bytes ext = {},
               uint8_t firstExt = 0) {
  Bytes p;
  if (!src.v6) {
    p.assign(20, 0);
    p[0] = 0x45;
    put16(p, 2, uint32_t(20 + l4.size()));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.ip, 4);
    std::memcpy(&p[16], dst.ip, 4);
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    put16(p, 4, uint32_t(ext.size() + l4.size()));
    p[6] = ext.empty() ? proto : firstExt;
    p[7] = 64;
    std::memcpy(&p[8], src.ip, 16);
    std::memcpy(&p[24], dst.ip, 16);
    p.insert(p.end(), ext.begin(), ext.end());
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

Bytes tcpSegment(const Addr& src, const Addr& dst, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& data = {},
                 Bytes ext = {}, uint8_t firstExt = 0, bool offerSack = false, const Bytes* options = nullptr) {
  // A SYN offers MSS 1460 and window scale 7, as a Linux client does, and
  // when asked selective acknowledgements too.
  Bytes opts;
  if (flags & kSyn) opts = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};
  if ((flags & kSyn) && offerSack) opts.insert(opts.end(), {1, 1, 4, 2});
  if (options) opts = *options;
  Bytes t(20 + opts.size(), 0);
  put16(t, 0, src.port);
  put16(t, 2, dst.port);
  put32(t, 4, seq);
  put32(t, 8, ack);
  t[12] = uint8_t(((20 + opts.size()) / 4) << 4);
  t[13] = flags;
  put16(t, 14, 0xffff);
  std::copy(opts.begin(), opts.end(), t.begin() + 20);
  t.insert(t.end(), data.begin(), data.end());
  return ipPacket(src, dst, 6, t, std::move(ext), firstExt);
}

struct Seg {
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  uint16_t window = 0;
  size_t dataLen = 0;
};

// The TCP segment in an IP packet the stack wrote; flags 0 for anything else.
Seg parseTcp(const Bytes& p) {
  Seg s;
  if (p.empty()) return s;
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ipLen = v6 ? 40 : size_t(p[0] & 0x0f) * 4;
  if (p.size() < ipLen + 20 || (v6 ? p[6] : p[9]) != 6) return s;
  const size_t total = v6 ? 40 + get16(p, 4) : get16(p, 2);
  const size_t th = ipLen;
  s.flags = p[th + 13];
  s.seq = get32(p, th + 4);
  s.ack = get32(p, th + 8);
  s.window = uint16_t(get16(p, th + 14));
  s.dataLen = total - ipLen - size_t(p[th + 12] >> 4) * 4;
  return s;
}

// The TCP options of a packet the stack wrote: kind to its bytes.
std::map<uint8_t, Bytes> tcpOptions(const Bytes& p) {
  std::map<uint8_t, Bytes> out;
  const bool v6 = (p[0] >> 4) == 6;
  const size_t th = v6 ? 40 : size_t(p[0] & 0x0f) * 4;
  const size_t end = th + size_t(p[th + 12] >> 4) * 4;
  for (size_t at = th + 20; at < end && p[at] != 0;) {
    if (p[at] == 1) {
      ++at;
      continue;
    }
    const size_t len = p[at + 1];
    if (len < 2 || at + len > end) break;
    out[p[at]] = Bytes(p.begin() + long(at + 2), p.begin() + long(at + len));
    at += len;
  }
  return out;
}

class TunSegmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = createEventLoop();
    stack_ = createNetStack(*loop_, dev_);
    ASSERT_TRUE(stack_);
    stack_->setIpv6Enabled(true);
    stack_->enableTcp([this](const Endpoint&, const Endpoint&, StreamPtr s) { accepted_.push_back(std::move(s)); });
    stack_->enableUdp([this](const Endpoint&, const Endpoint&, std::span<const uint8_t> payload) {
      datagrams_.emplace_back(payload.begin(), payload.end());
    });
  }
  void TearDown() override {
    accepted_.clear();
    stack_.reset();
  }

  // Feeds the packets and returns what the stack wrote in answer, by the
  // end of the loop turn (ACKs wait for it).
  std::vector<Bytes> feed(std::vector<Bytes> packets) {
    dev_.out.clear();
    for (auto& p : packets) dev_.in.push_back(std::move(p));
    while (!dev_.in.empty()) stack_->drainDevice();
    // A timer added after a pass took its time runs at the next pass, and
    // output can take three such steps (a posted read, the ACK release, the
    // held packets' write): four turns, however slow the machine.
    for (int i = 0; i < 4; ++i) {
      loop_->post([this] { loop_->stop(); });
      loop_->run();
    }
    return std::move(dev_.out);
  }
  static Seg lastTcp(const std::vector<Bytes>& out) {
    Seg s;
    for (const auto& p : out)
      if (Seg t = parseTcp(p); t.flags) s = t;
    return s;
  }

  // A handshake from `c` to `s` with the client's first sequence number;
  // answers the stack's ISN and leaves the stream in accepted_.
  uint32_t connect(const Addr& c, const Addr& s, uint32_t isn) {
    Seg synAck = lastTcp(feed({tcpSegment(c, s, isn, 0, kSyn)}));
    EXPECT_EQ(synAck.flags, kSyn | kAck);
    EXPECT_EQ(synAck.ack, isn + 1);
    feed({tcpSegment(c, s, isn + 1, synAck.seq + 1, kAck)});
    return synAck.seq;
  }

  std::string readAll(Stream& s) {
    std::string got;
    char buf[65536];
    for (;;) {
      IoResult r = s.read(buf, sizeof buf);
      if (r.error != Error::Ok) break;
      got.append(buf, r.bytes);
    }
    return got;
  }

  MemoryTun dev_;
  std::unique_ptr<EventLoop> loop_;
  NetStackPtr stack_;
  std::vector<StreamPtr> accepted_;
  std::vector<Bytes> datagrams_;
};

// The server ends first (its relay closes, or only shuts down writing and
// keeps the stream): the stack's side goes to TIME-WAIT while the client's
// stack is free to use the port again at once.
TEST_F(TunSegmentsTest, SynOnConnectionInTimeWaitOpensNewConnection) {
  for (bool keepStream : {false, true}) {
    SCOPED_TRACE(keepStream ? "stream kept after shutdown" : "stream closed");
    accepted_.clear();
    const Addr c = addr("172.19.0.1", keepStream ? 40001 : 40000), s = addr("203.0.113.7", 80);
    const uint32_t cisn = 1000;
    const uint32_t sisn = connect(c, s, cisn);
    ASSERT_EQ(accepted_.size(), 1u);
    ASSERT_EQ(accepted_[0]->write("hi", 2).bytes, 2u);
    if (keepStream) ASSERT_EQ(accepted_[0]->shutdownWrite(), Error::Ok);
    else accepted_[0].reset();
    // The client takes the reply and its FIN, and ends too.
    Seg last = lastTcp(feed({tcpSegment(c, s, cisn + 1, sisn + 4, kAck | kFin)}));
    EXPECT_EQ(last.ack, cisn + 2);

    // Same port again, a new sequence number.
    const uint32_t again = cisn + 7777;
    Seg synAck = lastTcp(feed({tcpSegment(c, s, again, 0, kSyn)}));
    ASSERT_EQ(synAck.flags, kSyn | kAck);
    EXPECT_EQ(synAck.ack, again + 1);
    feed({tcpSegment(c, s, again + 1, synAck.seq + 1, kAck)});
    ASSERT_EQ(accepted_.size(), 2u);
    if (keepStream) {
      // The old stream learns its connection is gone, and ends cleanly.
      EXPECT_EQ(readAll(*accepted_[0]), "");
      accepted_[0].reset();
    }
    feed({tcpSegment(c, s, again + 1, synAck.seq + 1, kAck, {'o', 'k'})});
    EXPECT_EQ(readAll(*accepted_[1]), "ok");
    // Leave nothing in TIME-WAIT for the next case.
    feed({tcpSegment(c, s, again + 3, 0, kRst)});
  }
}

// One-byte segments at every offset but the first, then the first: the
// connection keeps a bounded number of them (each costs a walk of the
// queue), says so once, and the bytes it dropped come again in order.
TEST_F(TunSegmentsTest, OutOfOrderQueueIsBoundedAndTheStreamStaysWhole) {
  test::LogCapture logs;
  const Addr c = addr("172.19.0.1", 40100), s = addr("203.0.113.8", 443);
  const uint32_t isn = 5000;
  const uint32_t sisn = connect(c, s, isn);
  ASSERT_EQ(accepted_.size(), 1u);
  constexpr size_t kBytes = 4000;
  std::string data(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) data[i] = char('a' + i % 26);
  std::vector<Bytes> burst;
  for (size_t i = 1; i < kBytes; ++i)
    burst.push_back(tcpSegment(c, s, uint32_t(isn + 1 + i), sisn + 1, kAck, {uint8_t(data[i])}));
  feed(std::move(burst));
  feed({tcpSegment(c, s, isn + 1, sisn + 1, kAck, {uint8_t(data[0])})});
  std::string got = readAll(*accepted_[0]);
  EXPECT_GT(got.size(), 1u);
  EXPECT_LE(got.size(), size_t(TCP_OOSEQ_MAX_PBUFS) + 1);
  EXPECT_EQ(got, data.substr(0, got.size()));
  EXPECT_EQ(logs.count("[lwip] out-of-order"), 1u);
  // The client sends the rest again, in order.
  std::vector<Bytes> rest;
  for (size_t at = got.size(); at < kBytes; at += 1000) {
    Bytes piece(data.begin() + long(at), data.begin() + long(std::min(kBytes, at + 1000)));
    rest.push_back(tcpSegment(c, s, uint32_t(isn + 1 + at), sisn + 1, kAck, piece));
  }
  feed(std::move(rest));
  got += readAll(*accepted_[0]);
  EXPECT_EQ(got, data);
}

// Bytes read in place (the relay's path to a socket) are the bytes a copying
// read gives: across the chain lwIP joins out-of-order segments into, within
// the byte limit and the piece count asked, consumed in uneven steps, and
// with the window reopened for them.
TEST_F(TunSegmentsTest, InPlaceReadsGiveTheQueuedBytesInOrder) {
  const Addr c = addr("172.19.0.1", 40200), s = addr("203.0.113.8", 443);
  const uint32_t isn = 7000;
  const uint32_t sisn = connect(c, s, isn);
  ASSERT_EQ(accepted_.size(), 1u);
  constexpr size_t kBytes = 3000;
  std::string data(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) data[i] = char('A' + i * 7 % 53);
  std::vector<Bytes> burst;
  // 100-byte segments after the first, out of order, then the first.
  for (size_t at = 100; at < kBytes; at += 100)
    burst.push_back(tcpSegment(c, s, uint32_t(isn + 1 + at), sisn + 1, kAck,
                               Bytes(data.begin() + long(at), data.begin() + long(at + 100))));
  feed(std::move(burst));
  feed({tcpSegment(c, s, isn + 1, sisn + 1, kAck, Bytes(data.begin(), data.begin() + 100))});
  Stream& st = *accepted_[0];
  std::string got;
  const size_t steps[] = {1, 99, 150, 7, 1000, 3};
  for (size_t i = 0; got.size() < kBytes; ++i) {
    std::span<const uint8_t> pieces[3];
    const size_t max = 700;
    size_t count = st.peekRead(pieces, max);
    ASSERT_GT(count, 0u) << "nothing in place after " << got.size() << " bytes";
    ASSERT_LE(count, 3u);
    std::string seen;
    for (size_t k = 0; k < count; ++k) seen.append(reinterpret_cast<const char*>(pieces[k].data()), pieces[k].size());
    ASSERT_LE(seen.size(), max);
    ASSERT_EQ(seen, data.substr(got.size(), seen.size()));
    size_t take = std::min(seen.size(), steps[i % std::size(steps)]);
    st.consumeRead(take);
    got += seen.substr(0, take);
  }
  EXPECT_EQ(got, data);
  std::span<const uint8_t> none[1];
  EXPECT_EQ(st.peekRead(none, 100), 0u);
  uint8_t b;
  EXPECT_EQ(st.read(&b, 1).error, Error::Again);
  // What was taken in place reopened the window: with two bytes unread it
  // is a fresh connection's after two bytes.
  const uint32_t end = isn + 1 + kBytes;
  const Seg after = lastTcp(feed({tcpSegment(c, s, end, sisn + 1, kAck, {'y'}),
                                  tcpSegment(c, s, end + 1, sisn + 1, kAck, {'z'})}));
  EXPECT_EQ(after.ack, end + 2);
  const Addr c2 = addr("172.19.0.1", 40201);
  const uint32_t sisn2 = connect(c2, s, isn);
  const Seg fresh = lastTcp(feed({tcpSegment(c2, s, isn + 1, sisn2 + 1, kAck, {'y'}),
                                  tcpSegment(c2, s, isn + 2, sisn2 + 1, kAck, {'z'})}));
  EXPECT_EQ(fresh.ack, isn + 3);
  EXPECT_EQ(after.window, fresh.window);
  EXPECT_EQ(readAll(st), "yz");
}

// A receive window opens at 128 KiB and doubles each time the client fills
// it and the reader takes everything, while the growth of all connections
// stays within the budget; a closed connection hands its growth back, and
// over the budget reading shrinks a window again.
TEST_F(TunSegmentsTest, AWindowKeptFullGrowsWithinTheBudgetAndShrinksOverIt) {
  constexpr uint32_t kKiB = 1024;
  stack_->setReceiveBudget(384 * kKiB);
  const Addr s = addr("203.0.113.11", 443);
  struct Conn {
    Addr c;
    uint32_t seq, sisn;
  };
  const auto open = [&](uint16_t port) {
    Conn k{addr("172.19.0.1", port), 3000, 0};
    k.sisn = connect(k.c, s, k.seq);
    ++k.seq;
    return k;
  };
  // Sends `bytes`, reads them all, and returns the window the ACK announces.
  const auto round = [&](Conn& k, Stream& st, uint32_t bytes) {
    std::vector<Bytes> burst;
    for (uint32_t at = 0; at < bytes; at += 1400) {
      const uint32_t len = std::min<uint32_t>(1400, bytes - at);
      burst.push_back(tcpSegment(k.c, s, k.seq + at, k.sisn + 1, kAck, Bytes(len, 'u')));
    }
    feed(std::move(burst));
    EXPECT_EQ(readAll(st).size(), bytes);
    k.seq += bytes;
    const Seg ack = lastTcp(feed({}));
    EXPECT_EQ(ack.ack, k.seq);
    return uint32_t(ack.window) << TCP_RCV_SCALE;
  };
  Conn a = open(40400);
  ASSERT_EQ(accepted_.size(), 1u);
  // Less than half the window in flight does not count as filling it.
  EXPECT_EQ(round(a, *accepted_[0], 60 * kKiB), 128 * kKiB);
  EXPECT_EQ(round(a, *accepted_[0], 128 * kKiB), 256 * kKiB);
  EXPECT_EQ(round(a, *accepted_[0], 256 * kKiB), 512 * kKiB);
  EXPECT_EQ(round(a, *accepted_[0], 512 * kKiB), 512 * kKiB) << "grew past the budget";

  Conn b = open(40401);
  ASSERT_EQ(accepted_.size(), 2u);
  EXPECT_EQ(round(b, *accepted_[1], 128 * kKiB), 128 * kKiB) << "grew with the budget spent";
  accepted_[0].reset();
  EXPECT_EQ(round(b, *accepted_[1], 128 * kKiB), 256 * kKiB);
  stack_->setReceiveBudget(0);
  EXPECT_EQ(round(b, *accepted_[1], 256 * kKiB), 128 * kKiB);
  EXPECT_EQ(round(b, *accepted_[1], 128 * kKiB), 128 * kKiB);
}

// A write longer than a segment stops at a segment's end (no short segment
// beside every full one), and a stream whose send buffer is full is not
// writable again until a segment's worth is acknowledged: a sliver would be
// a packet of its own.
TEST_F(TunSegmentsTest, WritesEndOnSegmentsAndRoomComesASegmentAtATime) {
  const Addr c = addr("172.19.0.1", 40300), s = addr("203.0.113.8", 443);
  const uint32_t isn = 9000;
  const uint32_t sisn = connect(c, s, isn);
  ASSERT_EQ(accepted_.size(), 1u);
  Stream& st = *accepted_[0];
  const size_t mss = 1460;
  const std::string chunk(3 * mss + 100, 'w');
  IoResult r = st.write(chunk.data(), chunk.size());
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(r.bytes, 3 * mss);
  EXPECT_TRUE(st.roomToWrite());
  for (int i = 0; i < 1000 && r.error == Error::Ok; ++i) r = st.write(chunk.data(), chunk.size());
  ASSERT_EQ(r.error, Error::Again);
  EXPECT_FALSE(st.roomToWrite());
  const auto ack = [&](uint32_t n) { feed({tcpSegment(c, s, isn + 1, sisn + 1 + n, kAck)}); };
  ack(1000);
  EXPECT_FALSE(st.roomToWrite()) << "1,000 bytes of room made the stream writable";
  ack(mss);
  EXPECT_TRUE(st.roomToWrite());
  r = st.write(chunk.data(), chunk.size());
  EXPECT_EQ(r.bytes, mss);
}

// A burst of segments read in one pass draws one pure ACK per connection,
// for all of it, instead of one for every second segment; out-of-order
// segments still draw a duplicate ACK each (the client's fast retransmit).
TEST_F(TunSegmentsTest, BurstInOnePassDrawsOneAckPerConnection) {
  struct Case {
    const char* name;
    size_t gapAt;  // the segment left out; none past the burst
  } cases[] = {{"in order", 99}, {"gap before the last four", 10}};
  constexpr size_t kSegs = 15, kLen = 1000;
  uint16_t port = 40300;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    accepted_.clear();
    const Addr c1 = addr("172.19.0.1", port++), c2 = addr("172.19.0.1", port++), s = addr("203.0.113.9", 80);
    const uint32_t isn = 7000;
    const uint32_t sisn1 = connect(c1, s, isn), sisn2 = connect(c2, s, isn);
    ASSERT_EQ(accepted_.size(), 2u);
    std::string data(kSegs * kLen, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
    std::vector<Bytes> burst;
    for (size_t i = 0; i < kSegs; ++i) {
      Bytes piece(data.begin() + long(i * kLen), data.begin() + long((i + 1) * kLen));
      const uint32_t seq = uint32_t(isn + 1 + i * kLen);
      burst.push_back(tcpSegment(c2, s, seq, sisn2 + 1, kAck, piece));
      if (i != k.gapAt) burst.push_back(tcpSegment(c1, s, seq, sisn1 + 1, kAck, piece));
    }
    std::map<uint16_t, std::vector<uint32_t>> acks;  // client port: pure ACKs' numbers
    for (const Bytes& p : feed(std::move(burst))) {
      if (Seg t = parseTcp(p); t.flags == kAck && t.dataLen == 0) acks[uint16_t(get16(p, 22))].push_back(t.ack);
    }
    const uint32_t end = uint32_t(isn + 1 + data.size());
    EXPECT_EQ(acks[c2.port], std::vector<uint32_t>{end});
    if (k.gapAt < kSegs) {
      const uint32_t hole = uint32_t(isn + 1 + k.gapAt * kLen);
      EXPECT_EQ(acks[c1.port], std::vector<uint32_t>(kSegs - k.gapAt - 1, hole));
      feed({tcpSegment(c1, s, hole, sisn1 + 1, kAck, Bytes(data.begin() + long(k.gapAt * kLen),
                                                             data.begin() + long((k.gapAt + 1) * kLen)))});
    } else {
      EXPECT_EQ(acks[c1.port], std::vector<uint32_t>{end});
    }
    EXPECT_EQ(readAll(*accepted_[0]), data);
    EXPECT_EQ(readAll(*accepted_[1]), data);
    feed({tcpSegment(c1, s, end, 0, kRst), tcpSegment(c2, s, end, 0, kRst)});
  }
}

// More connections in one pass than the stack keeps a list of held ACKs
// for still draw one ACK each; a connection reset after its data within the
// pass, its ACK held, draws none; and reads in several callbacks of one loop
// turn reopen a window with one ACK at the turn's end.
TEST_F(TunSegmentsTest, HeldAcksReachEveryConnectionOnceAndNoneAReset) {
  // All in one pass of the device.
  constexpr size_t kConns = 70, kLen = 1400;
  const Addr s = addr("203.0.113.12", 80);
  const uint32_t isn = 9000;
  std::vector<Addr> cs;
  std::vector<uint32_t> sisns;
  for (size_t i = 0; i < kConns; ++i) {
    cs.push_back(addr("172.19.0.2", uint16_t(41000 + i)));
    sisns.push_back(connect(cs.back(), s, isn));
  }
  ASSERT_EQ(accepted_.size(), kConns);
  const auto segments = [&](uint32_t from, uint32_t count) {
    std::vector<Bytes> burst;
    for (size_t i = 0; i < kConns; ++i)
      for (uint32_t k = from; k < from + count; ++k)
        burst.push_back(tcpSegment(cs[i], s, uint32_t(isn + 1 + k * kLen), sisns[i] + 1, kAck, Bytes(kLen, 'h')));
    return burst;
  };
  const auto pureAcks = [](const std::vector<Bytes>& out) {
    std::map<uint16_t, std::vector<uint32_t>> acks;
    for (const Bytes& p : out)
      if (Seg t = parseTcp(p); t.flags == kAck && t.dataLen == 0) acks[uint16_t(get16(p, 22))].push_back(t.ack);
    return acks;
  };
  std::vector<Bytes> burst = segments(0, 3);
  burst.push_back(tcpSegment(cs[0], s, uint32_t(isn + 1 + 3 * kLen), 0, kRst));
  auto acks = pureAcks(feed(std::move(burst)));
  EXPECT_EQ(acks.count(cs[0].port), 0u);
  for (size_t i = 1; i < kConns; ++i)
    EXPECT_EQ(acks[cs[i].port], std::vector<uint32_t>{uint32_t(isn + 1 + 3 * kLen)}) << "connection " << i;
  acks = pureAcks(feed(segments(3, 2)));
  for (size_t i = 1; i < kConns; ++i) EXPECT_EQ(acks[cs[i].port].size(), 1u) << "connection " << i;

  // Three streams with 15 segments each, read in three callbacks of one
  // turn: each read alone would send a window update.
  std::vector<Bytes> more;
  for (size_t i = 1; i <= 3; ++i)
    for (uint32_t k = 5; k < 15; ++k)
      more.push_back(tcpSegment(cs[i], s, uint32_t(isn + 1 + k * kLen), sisns[i] + 1, kAck, Bytes(kLen, 'h')));
  feed(std::move(more));
  size_t reads = 0;
  for (int part = 0; part < 3; ++part)
    for (size_t i = 1; i <= 3; ++i)
      loop_->post([&, i] {
        char buf[5 * kLen];
        reads += accepted_[i]->read(buf, sizeof buf).bytes;
      });
  acks = pureAcks(feed({}));
  EXPECT_EQ(reads, 3 * 15 * kLen);
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(acks[cs[i].port], std::vector<uint32_t>{uint32_t(isn + 1 + 15 * kLen)});
}

// A client that offers selective acknowledgements gets them: while data is
// missing, each ACK names the blocks that did arrive, the newest first, so
// the client resends only the holes; one that does not offer them gets none.
TEST_F(TunSegmentsTest, OutOfOrderDataIsSelectivelyAcknowledgedWhenOffered) {
  for (bool offer : {true, false}) {
    SCOPED_TRACE(offer ? "offered" : "not offered");
    accepted_.clear();
    const Addr c = addr("172.19.0.1", offer ? 40500 : 40501), s = addr("203.0.113.10", 443);
    const uint32_t isn = 9000;
    std::vector<Bytes> out = feed({tcpSegment(c, s, isn, 0, kSyn, {}, {}, 0, offer)});
    Seg synAck = lastTcp(out);
    ASSERT_EQ(synAck.flags, kSyn | kAck);
    EXPECT_EQ(tcpOptions(out.back()).count(4), offer ? 1u : 0u) << "SACK-permitted in the SYN-ACK";
    feed({tcpSegment(c, s, isn + 1, synAck.seq + 1, kAck)});
    ASSERT_EQ(accepted_.size(), 1u);
    constexpr uint32_t kLen = 1000;
    const Bytes piece(kLen, 'x');
    // Segments 1 and 3 of 0..4 arrive, then 4: holes at 0 and 2.
    std::vector<uint32_t> sacks;
    for (uint32_t i : {1u, 3u, 4u}) {
      for (const Bytes& p : feed({tcpSegment(c, s, isn + 1 + i * kLen, synAck.seq + 1, kAck, piece)})) {
        auto opts = tcpOptions(p);
        sacks.clear();
        if (auto it = opts.find(5); it != opts.end())
          for (size_t at = 0; at + 8 <= it->second.size(); at += 8) {
            sacks.push_back(get32(it->second, at) - isn - 1);
            sacks.push_back(get32(it->second, at + 4) - isn - 1);
          }
      }
    }
    if (offer) {
      EXPECT_EQ(sacks, (std::vector<uint32_t>{3 * kLen, 5 * kLen, kLen, 2 * kLen}));
    } else {
      EXPECT_TRUE(sacks.empty());
    }
    feed({tcpSegment(c, s, isn + 1, synAck.seq + 1, kAck, piece),
          tcpSegment(c, s, isn + 1 + 2 * kLen, synAck.seq + 1, kAck, piece)});
    EXPECT_EQ(readAll(*accepted_[0]), std::string(5 * kLen, 'x'));
    feed({tcpSegment(c, s, isn + 1 + 5 * kLen, 0, kRst)});
  }
}

// A SYN behind a hop-by-hop or destination-options header (PadN only).
TEST_F(TunSegmentsTest, Ipv6TcpBehindExtensionHeadersConnects) {
  const Addr c = addr("fd19::2", 40200), s = addr("2001:db8::7", 443);
  for (uint8_t kind : {uint8_t(0), uint8_t(60)}) {
    SCOPED_TRACE(kind == 0 ? "hop-by-hop" : "destination options");
    Bytes ext = {6, 0, 1, 4, 0, 0, 0, 0};
    Seg synAck = lastTcp(feed({tcpSegment(c, s, 900, 0, kSyn, {}, ext, kind)}));
    ASSERT_EQ(synAck.flags, kSyn | kAck);
    EXPECT_EQ(synAck.ack, 901u);
    feed({tcpSegment(c, s, 901, synAck.seq + 1, kRst)});
  }
}

// Datagrams the sending kernel cut at the MTU: IPv6 fragments (a header the
// fixed one names instead of UDP) and more fragments than ten.
TEST_F(TunSegmentsTest, FragmentedUdpDatagramsArriveWhole) {
  struct Case {
    const char* src;
    const char* dst;
    size_t size;
  } cases[] = {{"172.19.0.1", "198.18.0.9", 3000},
               {"172.19.0.1", "198.18.0.9", 20000},
               {"fd19::2", "2001:db8::9", 3000},
               {"fd19::2", "2001:db8::9", 20000}};
  uint16_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.dst) + " " + std::to_string(k.size));
    datagrams_.clear();
    const Addr src = addr(k.src, 5353), dst = addr(k.dst, 53);
    Bytes udp(8 + k.size);
    put16(udp, 0, src.port);
    put16(udp, 2, dst.port);
    put16(udp, 4, uint32_t(udp.size() & 0xffff));
    for (size_t i = 8; i < udp.size(); ++i) udp[i] = uint8_t(i * 7);
    std::vector<Bytes> frags;
    constexpr size_t kStep = 1448;  // a multiple of 8 that fits the MTU with any header
    for (size_t at = 0; at < udp.size(); at += kStep) {
      const size_t n = std::min(kStep, udp.size() - at);
      const bool more = at + n < udp.size();
      Bytes piece(udp.begin() + long(at), udp.begin() + long(at + n));
      Bytes p;
      if (!src.v6) {
        p = ipPacket(src, dst, 17, piece);
        put16(p, 4, id);
        put16(p, 6, uint32_t((more ? 0x2000 : 0) | (at / 8)));
      } else {
        Bytes frag(8, 0);
        frag[0] = 17;
        put16(frag, 2, uint32_t(at | (more ? 1 : 0)));
        put32(frag, 4, id);
        p = ipPacket(src, dst, 17, piece, frag, 44);
      }
      frags.push_back(std::move(p));
    }
    ++id;
    feed(std::move(frags));
    ASSERT_EQ(datagrams_.size(), 1u);
    EXPECT_EQ(datagrams_[0], Bytes(udp.begin() + 8, udp.end()));
  }
}

// An option list whose last byte is a kind that needs a length (MSS here),
// at the end of a packet with no payload, on a SYN and on an established
// connection: the options end there, the connection carries on. In a buffer
// exactly the packet's size, reading the missing length byte is a read past
// the heap block, which the sanitized build reports.
TEST_F(TunSegmentsTest, OptionKindWithoutLengthEndsTheOptions) {
  dev_.maxPacketBytes = 65535;
  // IPv6 four bytes shorter, so that the packet ends where the heap block does.
  const Bytes cut4 = {2, 4, 0x05, 0xb4, 1, 1, 1, 2}, cut6 = {1, 1, 1, 2};
  struct Case {
    const char* client;
    const char* server;
    bool onSyn;
  } cases[] = {{"172.19.0.1", "203.0.113.9", false},
               {"172.19.0.1", "203.0.113.9", true},
               {"fd19::2", "2001:db8::9", false},
               {"fd19::2", "2001:db8::9", true}};
  uint16_t port = 40300;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.client) + (k.onSyn ? " on the SYN" : " after the handshake"));
    accepted_.clear();
    const Addr c = addr(k.client, port++), s = addr(k.server, 443);
    const Bytes& cut = c.v6 ? cut6 : cut4;
    const uint32_t isn = 3000;
    uint32_t sisn = 0;
    if (k.onSyn) {
      Seg synAck = lastTcp(feed({tcpSegment(c, s, isn, 0, kSyn, {}, {}, 0, false, &cut)}));
      ASSERT_EQ(synAck.flags, kSyn | kAck);
      sisn = synAck.seq;
      feed({tcpSegment(c, s, isn + 1, sisn + 1, kAck)});
    } else {
      sisn = connect(c, s, isn);
      feed({tcpSegment(c, s, isn + 1, sisn + 1, kAck, {}, {}, 0, false, &cut)});
    }
    ASSERT_EQ(accepted_.size(), 1u);
    feed({tcpSegment(c, s, isn + 1, sisn + 1, kAck, {'o', 'k'})});
    EXPECT_EQ(readAll(*accepted_[0]), "ok");
    feed({tcpSegment(c, s, isn + 3, 0, kRst)});
  }
}

// The fragments of an IPv6 datagram still waiting for one of its pieces are
// chained through pointers lwIP keeps inside them; each must stay where a
// heap scan finds it, or the leak checker takes the queued fragments for
// lost. Once the missing piece comes, the datagram arrives whole.
TEST_F(TunSegmentsTest, Ipv6FragmentsWaitingForTheirDatagramStayReachable) {
  for (size_t maxPacket : {size_t(0), size_t(65535)}) {
    SCOPED_TRACE(maxPacket ? "buffers of the packet's size" : "pool buffers");
    dev_.maxPacketBytes = maxPacket;
    datagrams_.clear();
    const Addr src = addr("fd19::2", 5354), dst = addr("2001:db8::9", 53);
    Bytes udp(8 + 3000);
    put16(udp, 0, src.port);
    put16(udp, 2, dst.port);
    put16(udp, 4, uint32_t(udp.size()));
    for (size_t i = 8; i < udp.size(); ++i) udp[i] = uint8_t(i * 3);
    const uint32_t id = maxPacket ? 0x5151 : 0x5150;
    auto fragment = [&](size_t at, size_t n) {
      Bytes frag(8, 0);
      frag[0] = 17;
      put16(frag, 2, uint32_t(at | (at + n < udp.size() ? 1 : 0)));
      put32(frag, 4, id);
      return ipPacket(src, dst, 17, Bytes(udp.begin() + long(at), udp.begin() + long(at + n)), frag, 44);
    };
    // The first and the last piece; the middle one is late.
    feed({fragment(0, 1000), fragment(2000, udp.size() - 2000)});
    EXPECT_TRUE(datagrams_.empty());
#ifdef QUOR_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "queued fragments look lost to the leak checker";
#endif
    feed({fragment(1000, 1000)});
    ASSERT_EQ(datagrams_.size(), 1u);
    EXPECT_EQ(datagrams_[0], Bytes(udp.begin() + 8, udp.end()));
  }
}

// The client shuts its window while the stack has bytes for it: the stack's
// probe carries one of them past the window. When the connection is then
// aborted, its reset must sit inside the window the client offers (at the
// byte the client acknowledged), or the client drops it and never learns
// the connection is gone.
TEST_F(TunSegmentsTest, AbortAfterAWindowProbeResetsInsideTheClientsWindow) {
  const Addr c = addr("172.19.0.1", 40400), s = addr("203.0.113.10", 443);
  const uint32_t isn = 8000;
  // The handshake's ACK already shuts the window (a later ACK of the same
  // numbers would not shrink it).
  Seg synAck = lastTcp(feed({tcpSegment(c, s, isn, 0, kSyn)}));
  ASSERT_EQ(synAck.flags, kSyn | kAck);
  const uint32_t sisn = synAck.seq;
  Bytes shut = tcpSegment(c, s, isn + 1, sisn + 1, kAck);
  put16(shut, 20 + 14, 0);
  feed({shut});
  ASSERT_EQ(accepted_.size(), 1u);
  ASSERT_EQ(accepted_[0]->write("hello", 5).bytes, 5u);
  bool probed = false;
  for (int i = 0; i < 300 && !probed; ++i) {
    loop_->addTimer(100, [this] { loop_->stop(); });
    loop_->run();
    for (const auto& p : dev_.out)
      if (Seg t = parseTcp(p); t.flags && t.dataLen == 1 && t.seq == sisn + 1) probed = true;
  }
  ASSERT_TRUE(probed) << "no window probe came";
  dev_.out.clear();
  stack_.reset();
  Seg rst;
  for (const auto& p : dev_.out)
    if (Seg t = parseTcp(p); t.flags & kRst) rst = t;
  ASSERT_TRUE(rst.flags & kRst) << "no reset came";
  EXPECT_EQ(rst.seq, sisn + 1);
  accepted_.clear();
}

}  // namespace
}  // namespace quor
