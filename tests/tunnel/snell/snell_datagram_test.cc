// SnellDatagram over an in-memory server connection the test answers with
// the server's own record codecs: packets held until the reply and sent in
// order, what is dropped on the way up or down, and the receive queue.
#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "support/hanging_dialer.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"
#include "tunnel/snell/snell_messages.h"
#include "tunnel/snell/snell_packet_dialer.h"

namespace quor {
namespace {

using snell::Bytes;
using testing::MemoryStream;

SnellConfig udpConfig(int32_t mode) {
  SnellConfig c = snell::makeShapeConfig(mode, "udp-psk");
  c.userkey = "uk";
  return c;
}

struct Tunnel {
  explicit Tunnel(int32_t mode)
      : cfg(udpConfig(mode)),
        up(snell::makeReader(cfg)),
        down(snell::makeWriter(cfg)),
        dgram(*loop, &dialer, Endpoint::fromIp("127.0.0.1", 9000, false), cfg) {
    dgram.setReadyCallback([this](uint32_t) { ++readyCalls; });
  }
  void send(const std::string& payload, uint16_t port = 53) {
    ASSERT_EQ(dgram.sendTo(payload.data(), payload.size(), Endpoint::fromIp("10.0.0.1", port, false)).bytes,
              payload.size());
  }
  // Answers the pending dial with the in-memory connection.
  void connect() {
    ASSERT_EQ(dialer.pending.size(), 1u);
    auto [w, s] = testing::memoryStream();
    wire = w;
    mem = s.get();
    auto done = std::move(dialer.pending[0]);
    dialer.pending.clear();
    done(StreamPtr(std::move(s)));
  }
  // Records the client sent since the last call.
  std::vector<Bytes> received() {
    pending.insert(pending.end(), wire->written.begin() + long(readAt), wire->written.end());
    readAt = wire->written.size();
    std::vector<Bytes> recs;
    while (true) {
      size_t used = 0;
      Bytes out;
      int code = up->read(pending, used, out);
      pending.erase(pending.begin(), pending.begin() + long(used));
      if (code != snell::RecordReader::kRecord) {
        EXPECT_NE(code, snell::RecordReader::kFatal);
        return recs;
      }
      recs.push_back(out);
    }
  }
  // One record from the server, then the client's readiness.
  void answer(const Bytes& record) {
    Bytes out;
    ASSERT_TRUE(down->write(record, out));
    wire->toRead.append(out.begin(), out.end());
    wake(Event::Readable | Event::Writable);
  }
  // A copy runs: a closing datagram frees the stream that holds the callback.
  void wake(uint32_t events) {
    auto cb = mem->ready;
    cb(events);
  }
  void openTunnel() { answer({0}); }

  std::unique_ptr<EventLoop> loop = createEventLoop();
  test::HangingDialer dialer;
  SnellConfig cfg;
  std::unique_ptr<snell::RecordReader> up;
  std::unique_ptr<snell::RecordWriter> down;
  SnellDatagram dgram;
  std::shared_ptr<MemoryStream::Wire> wire;
  MemoryStream* mem = nullptr;
  Bytes pending;
  size_t readAt = 0;
  int readyCalls = 0;
};

Bytes udpPacket(const std::string& payload, uint16_t port = 53) {
  Bytes p;
  snell::encodeUdpPacket(Endpoint::fromIp("10.0.0.1", port, false), snell::bytesOf(payload), p);
  return p;
}

// Server to client: family 4, 10.0.0.9, the port, the payload.
Bytes fromServer(const std::string& payload, uint16_t port = 53) {
  Bytes p{4, 10, 0, 0, 9, uint8_t(port >> 8), uint8_t(port)};
  for (char c : payload) p.push_back(uint8_t(c));
  return p;
}

TEST(SnellDatagram, PacketsWaitForTheReplyAndLeaveInOrderInEveryMode) {
  for (int32_t mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Tunnel t(mode);
    t.send("one", 1);
    t.send("two", 2);
    ASSERT_NO_FATAL_FAILURE(t.connect());
    t.send("three", 3);
    auto recs = t.received();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], (Bytes{1, snell::kCommandUdp, 2, 'u', 'k'}));
    t.openTunnel();
    EXPECT_TRUE(t.dgram.isReady());
    recs = t.received();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], udpPacket("one", 1));
    EXPECT_EQ(recs[1], udpPacket("two", 2));
    EXPECT_EQ(recs[2], udpPacket("three", 3));
    t.send("four", 4);
    recs = t.received();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], udpPacket("four", 4));
    EXPECT_FALSE(t.dgram.closed());
  }
}

TEST(SnellDatagram, OversizedDatagramsAreDroppedWithoutClosing) {
  Tunnel t(0);
  // Over 65,535 bytes: dropped before anything is dialled.
  t.send(std::string(65536, 'x'));
  EXPECT_TRUE(t.dialer.pending.empty());
  t.send("first");
  ASSERT_NO_FATAL_FAILURE(t.connect());
  t.received();
  t.openTunnel();
  ASSERT_EQ(t.received().size(), 1u);
  // Version 4 records carry at most 16,383 bytes: a larger datagram is
  // dropped and the next one still goes.
  t.send(std::string(20000, 'y'));
  EXPECT_TRUE(t.received().empty());
  t.send("after");
  auto recs = t.received();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], udpPacket("after"));
  EXPECT_FALSE(t.dgram.closed());
}

TEST(SnellDatagram, DownstreamRecordsDeliveredSkippedOrClosing) {
  setLogLevel(LogLevel::Debug);  // the closing line is a debug one
  Bytes v6{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
  struct Case {
    const char* what;
    Bytes record;
    const char* from;  // the sender when delivered, else null
    bool closes;
  } cases[] = {
      {"an IPv4 packet", fromServer("hi"), "10.0.0.9:53", false},
      {"an empty IPv6 datagram", v6, "[::1]:53", false},
      {"an unknown family", {5, 1, 2, 3, 4, 5, 6, 7, 8}, nullptr, false},
      {"an IPv4 packet without data", fromServer(""), nullptr, true},
      {"a short IPv6 header", Bytes(v6.begin(), v6.end() - 1), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    Tunnel t(2);
    t.send("q");
    ASSERT_NO_FATAL_FAILURE(t.connect());
    t.openTunnel();
    t.answer(fromServer("before", 5300));
    Bytes out;  // the record and one after it, in one read
    ASSERT_TRUE(t.down->write(c.record, out));
    ASSERT_TRUE(t.down->write(fromServer("next", 5353), out));
    t.wire->toRead.append(out.begin(), out.end());
    t.wake(Event::Readable);
    EXPECT_EQ(t.dgram.closed(), c.closes);
    uint8_t buf[64];
    Endpoint from;
    std::vector<std::string> got;  // sender and data of every datagram read
    for (IoResult r; (r = t.dgram.recvFrom(buf, sizeof buf, from)).isOk();)
      got.push_back(from.toString() + " " + std::string(reinterpret_cast<char*>(buf), r.bytes));
    std::vector<std::string> want{"10.0.0.9:5300 before"};  // what came first stays readable
    if (c.from) {
      size_t header = c.record[0] == 6 ? 19 : 7;
      want.push_back(std::string(c.from) + " " + std::string(c.record.begin() + long(header), c.record.end()));
    }
    if (!c.closes) want.push_back("10.0.0.9:5353 next");
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.has("[snell-udp] malformed downstream packet, closing tunnel"), c.closes);
  }
  setLogLevel(LogLevel::Info);
}

TEST(SnellDatagram, ReceiveQueueKeepsTheNewest256) {
  Tunnel t(2);
  t.send("q");
  ASSERT_NO_FATAL_FAILURE(t.connect());
  t.openTunnel();
  // 257 packets in one read: the oldest gives way.
  Bytes out;
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(t.down->write(fromServer(std::to_string(i)), out));
  t.wire->toRead.append(out.begin(), out.end());
  t.wake(Event::Readable);
  EXPECT_EQ(t.readyCalls, 1);
  char buf[16];
  Endpoint from;
  std::vector<std::string> got;
  for (IoResult r; (r = t.dgram.recvFrom(buf, sizeof buf, from)).isOk();) got.emplace_back(buf, r.bytes);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "1");
  EXPECT_EQ(got.back(), "256");
}

TEST(SnellDatagram, RefusalOrServerEndClosesAndLaterSendsAreDropped) {
  for (bool refuse : {true, false}) {
    Tunnel t(0);
    t.send("q");
    ASSERT_NO_FATAL_FAILURE(t.connect());
    t.received();
    if (refuse) {
      t.answer({2, 7, 3, 'n', 'o', '!'});
    } else {
      t.openTunnel();
      Bytes end;
      ASSERT_TRUE(t.down->writeEnd(end));
      t.wire->toRead.append(end.begin(), end.end());
      t.wake(Event::Readable);
    }
    EXPECT_TRUE(t.dgram.closed());
    const size_t written = t.wire->written.size();
    t.send("later");
    EXPECT_EQ(t.wire->written.size(), written);
    EXPECT_TRUE(t.dialer.pending.empty());
  }
}

}  // namespace
}  // namespace quor
