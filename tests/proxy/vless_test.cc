#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "proxy/tunnel_datagram.h"
#include "proxy/vless/vless_codec.h"
#include "proxy/vless/vless_stream.h"
#include "proxy/vless/xudp_datagram.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

using testing::MemoryStream;
using testing::memoryStream;

VlessUuid testUuid() {
  VlessUuid u;
  EXPECT_TRUE(parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811", u));
  return u;
}

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(VlessCodec, UuidTexts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b30811", true},
      {"B831-381D-6324-4D53-AD4F-8CDA-48B3-0811", true},  // dashes anywhere, upper case
      {"b831381d63244d53ad4f8cda48b30811", true},
      {"b831381d63244d53ad4f8cda48b3081", false},    // 31 digits
      {"b831381d63244d53ad4f8cda48b308111", false},  // 33 digits
      {"b831381d63244d53ad4f8cda48b3081g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    VlessUuid u{};
    EXPECT_EQ(parseUuid(c.text, u), c.ok) << c.text;
  }
  VlessUuid u = testUuid();
  EXPECT_EQ(u[0], 0xb8);
  EXPECT_EQ(u[15], 0x11);
}

TEST(VlessCodec, RequestHeaders) {
  const VlessUuid u = testUuid();
  const std::string id(u.begin(), u.end());
  std::vector<uint8_t> h;
  // Vision flow: addons length 18, protobuf field 1.
  ASSERT_TRUE(buildVlessRequest(u, Endpoint::fromIp("1.2.3.4", 443, false), "xtls-rprx-vision", vless::kTcp, h));
  EXPECT_EQ(bytes(h), std::string("\0", 1) + id + std::string("\x12\x0a\x10", 3) + "xtls-rprx-vision" +
                          std::string("\x01\x01\xbb\x01\x01\x02\x03\x04", 8));
  // A name wins over a known address; the port comes before the address.
  Endpoint both = Endpoint::fromHost("a.test", 80);
  both.ip = "9.9.9.9";
  ASSERT_TRUE(buildVlessRequest(u, both, "", vless::kUdp, h));
  EXPECT_EQ(bytes(h).substr(17), std::string("\x00\x02\x00\x50\x02\x06" "a.test", 12));
  ASSERT_TRUE(buildVlessRequest(u, Endpoint::fromIp("2001:db8::1", 53, true), "", vless::kTcp, h));
  EXPECT_EQ(h.size(), 1 + 16 + 1 + 1 + 2 + 1 + 16u);
  EXPECT_EQ(h[21], 3);
  EXPECT_EQ(h[22], 0x20);
  EXPECT_EQ(h.back(), 1);
  // The mux command ends the header.
  ASSERT_TRUE(buildVlessRequest(u, Endpoint{}, "", vless::kMux, h));
  EXPECT_EQ(h.size(), 19u);
  EXPECT_EQ(h.back(), vless::kMux);
  // A name that does not fit the length byte is refused, never wrapped.
  EXPECT_FALSE(buildVlessRequest(u, Endpoint::fromHost(std::string(256, 'a'), 80), "", vless::kTcp, h));
  EXPECT_TRUE(h.empty());
  EXPECT_TRUE(buildVlessRequest(u, Endpoint::fromHost(std::string(255, 'a'), 80), "", vless::kTcp, h));
}

// The response header is consumed one byte at a time across arrivals and
// never shows up as payload.
TEST(VlessStream, ResponseHeaderSplitOverArrivals) {
  auto [wire, inner] = memoryStream();
  auto s = makeVlessStream(std::move(inner), testUuid(), Endpoint::fromIp("1.2.3.4", 80, false), "", vless::kTcp);
  ASSERT_TRUE(s);
  char buf[64];
  wire->toRead = std::string("\x00\x05" "ab", 4);
  EXPECT_EQ(s->read(buf, sizeof buf).error, Error::Again);
  wire->toRead = "cde";
  EXPECT_EQ(s->read(buf, sizeof buf).error, Error::Again);
  wire->toRead = "PAYLOAD";
  IoResult r = s->read(buf, sizeof buf);
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(std::string(buf, r.bytes), "PAYLOAD");
  // The request header went out ahead of the first payload.
  ASSERT_EQ(s->write("x", 1).error, Error::Ok);
  EXPECT_EQ(wire->written.size(), 1 + 16 + 1 + 1 + 2 + 1 + 4 + 1u);
  EXPECT_EQ(wire->written.back(), 'x');
}

// An end before the header is an end (passed on as such, not as a reset);
// only what no server sends is said at warn.
TEST(VlessStream, AnswersThatAreNoVlessHeaderAreSaid) {
  struct Case {
    std::string name;
    std::string in;
    bool shutFirst;  // we ended our side before the server's end
    Error read;
    std::string log;  // the warning, or "" for none
  } cases[] = {
      {"v7", std::string("\x07\x00payload", 9), false, Error::Proto,
       "'vless-v7' server answered with version 7 instead of 0"},
      {"closed", "", false, Error::Eof, ""},  // the target closed at once, or the UUID was refused
      {"cut", std::string("\x00\x05" "ab", 4), false, Error::Eof,
       "'vless-cut' server closed the connection inside its response"},
      {"after-us", "", true, Error::Eof, ""},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    auto [wire, inner] = memoryStream();
    auto s = makeVlessStream(std::move(inner), testUuid(), Endpoint::fromIp("1.2.3.4", 80, false), "", vless::kTcp);
    ASSERT_TRUE(s);
    s->setName("vless-" + c.name);
    ASSERT_EQ(s->write("x", 1).error, Error::Ok);
    if (c.shutFirst) s->shutdownWrite();
    wire->toRead = c.in;
    wire->eof = true;
    char buf[64];
    EXPECT_EQ(s->read(buf, sizeof buf).error, c.read) << c.name;
    EXPECT_EQ(s->read(buf, sizeof buf).error, c.read) << c.name;  // and stays so
    if (c.log.empty()) {
      EXPECT_FALSE(log.has("server closed")) << c.name;
    } else {
      EXPECT_EQ(log.count(c.log), 1u) << c.name;
    }
  }
}

TEST(XudpCodec, NewAndKeepFrames) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> payload(10, 0xAB);
  ASSERT_TRUE(encodeXudpFrame(true, Endpoint::fromIp("1.2.3.4", 53, false), payload, out));
  const std::string head("\x00\x14\x00\x00\x01\x01\x02\x00\x35\x01\x01\x02\x03\x04"
                         "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0a", 24);
  EXPECT_EQ(bytes(out), head + std::string(10, '\xab'));
  out.clear();
  ASSERT_TRUE(encodeXudpFrame(false, Endpoint::fromHost("dns.test", 53), payload, out));
  EXPECT_EQ(bytes(out).substr(0, 9), std::string("\x00\x11\x00\x00\x02\x01\x02\x00\x35", 9));
  EXPECT_EQ(out[9], 2);
  // Too long a payload or name: nothing appended.
  out.assign(3, 7);
  EXPECT_FALSE(encodeXudpFrame(false, Endpoint::fromIp("1.2.3.4", 53, false), std::vector<uint8_t>(65536), out));
  EXPECT_FALSE(encodeXudpFrame(false, Endpoint::fromHost(std::string(256, 'a'), 53), payload, out));
  EXPECT_EQ(out.size(), 3u);
}

std::vector<uint8_t> serverFrame(std::string meta, std::string data, bool withData = true) {
  std::vector<uint8_t> f{static_cast<uint8_t>(meta.size() >> 8), static_cast<uint8_t>(meta.size())};
  f.insert(f.end(), meta.begin(), meta.end());
  if (withData) {
    f.push_back(static_cast<uint8_t>(data.size() >> 8));
    f.push_back(static_cast<uint8_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

TEST(XudpCodec, ServerFrames) {
  XudpFrame f;
  auto keep = serverFrame(std::string("\x00\x00\x02\x01", 4), "hi");
  ASSERT_EQ(decodeXudpFrame(keep, f), int64_t(keep.size()));
  EXPECT_FALSE(f.hasAddress);
  EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "hi");
  for (size_t n = 0; n < keep.size(); ++n) EXPECT_EQ(decodeXudpFrame(std::span(keep).first(n), f), 0) << n;
  auto withAddr = serverFrame(std::string("\x00\x00\x02\x01\x02\x13\x88\x01\x0a\x00\x00\x02", 12), "r");
  ASSERT_GT(decodeXudpFrame(withAddr, f), 0);
  EXPECT_EQ(f.address.toString(), "10.0.0.2:5000");
  EXPECT_EQ(decodeXudpFrame(serverFrame(std::string("\x00\x00\x02", 3), ""), f), -1);
  EXPECT_EQ(decodeXudpFrame(serverFrame(std::string("\x00\x00\x01\x01\x02\x00\x35\x02\x00", 9), "x"), f), -1);
  EXPECT_EQ(decodeXudpFrame(serverFrame(std::string("\x00\x00\x01\x01\x02\x00\x35\x09\x00", 9), "x"), f), -1);
}

// Two destinations share one tunnel; replies carry their own sources, or
// the first destination; End closes it and the next send opens a new
// session with a New frame.
TEST(XudpDatagram, OneTunnelManyDestinationsAndRestart) {
  auto loop = createEventLoop();
  ASSERT_TRUE(loop);
  int dials = 0;
  std::vector<std::shared_ptr<MemoryStream::Wire>> wires;
  std::vector<MemoryStream*> streams;
  XudpDatagram::TunnelDone pendingDone;
  XudpDatagram d(*loop, [&](XudpDatagram::TunnelDone done) {
    ++dials;
    pendingDone = std::move(done);
  });
  const Endpoint a = Endpoint::fromIp("1.2.3.4", 53, false), b = Endpoint::fromHost("echo.test", 7);
  EXPECT_EQ(d.sendTo("q1", 2, a).bytes, 2u);
  EXPECT_EQ(d.sendTo("q2", 2, b).bytes, 2u);
  EXPECT_EQ(dials, 1);
  auto open = [&] {
    auto [w, s] = memoryStream();
    wires.push_back(w);
    streams.push_back(s.get());
    pendingDone(StreamPtr(std::move(s)));
  };
  open();
  // Both frames, in order, on the one tunnel: New to a, Keep to b.
  const std::string& wr = wires[0]->written;
  ASSERT_GT(wr.size(), 30u);
  EXPECT_EQ(wr[4], xudp::kNew);
  EXPECT_EQ(wr.substr(24, 2), "q1");
  EXPECT_EQ(wr[26 + 4], xudp::kKeep);
  EXPECT_EQ(wr.substr(wr.size() - 2), "q2");
  int ready = 0;
  d.setReadyCallback([&](uint32_t) { ++ready; });
  auto f1 = serverFrame(std::string("\x00\x00\x02\x01", 4), "r1");
  auto f2 = serverFrame(std::string("\x00\x00\x02\x01\x02\x00\x07\x02\x09" "echo.test", 18), "r2");
  auto ka = serverFrame(std::string("\x00\x00\x04\x01", 4), "ignored");
  wires[0]->toRead = bytes(f1) + bytes(ka) + bytes(f2);
  streams[0]->ready(Event::Readable);
  EXPECT_EQ(ready, 1);
  char buf[16];
  Endpoint from;
  IoResult r = d.recvFrom(buf, sizeof buf, from);
  EXPECT_EQ(std::string(buf, r.bytes), "r1");
  EXPECT_EQ(from, a);
  r = d.recvFrom(buf, sizeof buf, from);
  EXPECT_EQ(std::string(buf, r.bytes), "r2");
  EXPECT_EQ(from.toString(), "echo.test:7");
  EXPECT_EQ(d.recvFrom(buf, sizeof buf, from).error, Error::Again);
  // The server ends the session: the next datagram dials again with New.
  wires[0]->toRead = bytes(serverFrame(std::string("\x00\x00\x03\x02", 4), "", false));
  streams[0]->ready(Event::Readable);
  d.sendTo("q3", 2, b);
  EXPECT_EQ(dials, 2);
  open();
  EXPECT_EQ(wires[1]->written[4], xudp::kNew);
  EXPECT_EQ(wires[1]->written.substr(wires[1]->written.size() - 2), "q3");
}

struct FakeTunnels {
  struct Pending {
    Endpoint dest;
    TunnelDatagram::DialDone done;
  };
  std::vector<Pending> pending;
  bool failAtOnce = false;
  TunnelDatagram::DialFn fn() {
    return [this](const Endpoint& dest, TunnelDatagram::DialDone done) {
      if (failAtOnce) {
        done(Error::Io);
        return;
      }
      pending.push_back({dest, std::move(done)});
    };
  }
};

TEST(TunnelDatagram, PerDestinationTunnelsFramesAndLimits) {
  auto loop = createEventLoop();
  ASSERT_TRUE(loop);
  FakeTunnels t;
  TunnelDatagram d(*loop, t.fn(), 2);
  const Endpoint a = Endpoint::fromIp("10.0.0.1", 53, false), an = Endpoint::fromHost("a.test", 53);
  EXPECT_EQ(d.sendTo("one", 3, a).bytes, 3u);
  EXPECT_EQ(d.sendTo("two", 3, a).bytes, 3u);
  EXPECT_EQ(d.sendTo(std::string(65536, 'x').data(), 65536, a).bytes, 65536u);  // dropped
  EXPECT_EQ(d.sendTo("n", 1, an).bytes, 1u);  // by name: its own tunnel
  EXPECT_EQ(d.sendTo("z", 1, Endpoint::fromIp("10.0.0.9", 53, false)).bytes, 1u);  // over the limit
  ASSERT_EQ(t.pending.size(), 2u);
  auto [wire, s] = memoryStream();
  MemoryStream* ms = s.get();
  t.pending[0].done(TunnelDatagram::TunnelStream{StreamPtr(std::move(s)), {'P', 'X'}});
  EXPECT_EQ(wire->written, std::string("PX\x00\x03one\x00\x03two", 12));
  EXPECT_EQ(ms->interest, Event::Readable | Event::Writable);
  // A full stream: the queued frame raises writable interest and goes out when writable.
  ms->interest = Event::Readable;
  wire->writeRoom = 0;
  d.sendTo("three", 5, a);
  EXPECT_TRUE(ms->interest & Event::Writable);
  wire->writeRoom = UINT64_MAX;
  wire->toRead = std::string("\x00\x02hi\x00\x00\x00", 7);  // "hi", an empty datagram, a partial length
  ms->ready(Event::Readable | Event::Writable);
  EXPECT_EQ(wire->written.substr(12), std::string("\x00\x05three", 7));
  char buf[8];
  Endpoint from;
  IoResult r = d.recvFrom(buf, sizeof buf, from);
  EXPECT_EQ(std::string(buf, r.bytes), "hi");
  EXPECT_EQ(from, a);
  r = d.recvFrom(buf, sizeof buf, from);
  EXPECT_EQ(r.error, Error::Ok);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(d.recvFrom(buf, sizeof buf, from).error, Error::Again);
  // The name's tunnel fails: that destination is dropped and room is made.
  t.pending[1].done(Error::Io);
  EXPECT_EQ(d.destinations(), 1u);
  // Eof drops a destination; the next datagram dials again.
  wire->eof = true;
  ms->ready(Event::Readable);
  EXPECT_EQ(d.destinations(), 0u);
  d.sendTo("again", 5, a);
  EXPECT_EQ(t.pending.size(), 3u);
}

TEST(TunnelDatagram, DialFailingInsideTheCallAndLateCompletions) {
  auto loop = createEventLoop();
  ASSERT_TRUE(loop);
  FakeTunnels t;
  t.failAtOnce = true;
  {
    TunnelDatagram d(*loop, t.fn());
    EXPECT_EQ(d.sendTo("x", 1, Endpoint::fromIp("10.0.0.1", 53, false)).bytes, 1u);
    EXPECT_EQ(d.destinations(), 0u);
    t.failAtOnce = false;
    d.sendTo("x", 1, Endpoint::fromIp("10.0.0.1", 53, false));
    EXPECT_EQ(t.pending.size(), 1u);
  }
  // The datagram is gone: the late stream is destroyed, nothing else happens.
  auto [wire, s] = memoryStream();
  t.pending[0].done(TunnelDatagram::TunnelStream{StreamPtr(std::move(s)), {}});
  EXPECT_TRUE(wire->written.empty());
  EXPECT_EQ(wire.use_count(), 1);
}

}  // namespace
}  // namespace quor

#include "proxy/vless/vision_stream.h"
#include "proxy/vless/vless_outbound.h"
#include "support/memory_pipe.h"
#include "transport/tls/tls_stream.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

std::string tlsRecord(uint8_t type, size_t body) {
  std::string r{static_cast<char>(type), 0x03, 0x03, static_cast<char>(body >> 8), static_cast<char>(body)};
  return r + std::string(body, 'x');
}

std::string visionFrame(uint8_t cmd, const std::string& content, size_t padding = 0) {
  std::string f{static_cast<char>(cmd), static_cast<char>(content.size() >> 8), static_cast<char>(content.size()),
                static_cast<char>(padding >> 8), static_cast<char>(padding)};
  return f + content + std::string(padding, '\0');
}

// The first frame carries the user id and padding that depends only on it;
// direct comes only after the inner handshake with a whole application-data
// record header; a plain protocol starting with 0x17 stays framed.
TEST(VisionStream, FramesPaddingAndTheSwitchToDirect) {
  const VlessUuid u = testUuid();
  std::string firstFrames[2];
  for (std::string& first : firstFrames) {
    auto [wire, inner] = memoryStream();
    VisionStream v(std::move(inner), u, nullptr);
    const std::string hello = tlsRecord(0x16, 512);
    ASSERT_EQ(v.write(hello.data(), hello.size()).bytes, hello.size());
    first = wire->written;
    ASSERT_GT(first.size(), 16 + 5 + hello.size());
    EXPECT_EQ(first.substr(0, 16), std::string(u.begin(), u.end()));
    EXPECT_EQ(first[16], 0);
    const size_t pad = (static_cast<uint8_t>(first[19]) << 8) | static_cast<uint8_t>(first[20]);
    EXPECT_GE(pad, 1u);
    EXPECT_LE(pad, 256u);
    EXPECT_EQ(first.size(), 16 + 5 + hello.size() + pad);
    // The server's framed handshake, then a later write: unpadded, still framed.
    wire->toRead = std::string(16, 'S') + visionFrame(0, tlsRecord(0x16, 90), 7);
    char buf[256];
    IoResult r = v.read(buf, sizeof buf);
    ASSERT_EQ(r.error, Error::Ok);
    EXPECT_EQ(r.bytes, 95u);
    wire->written.clear();
    const std::string fin = tlsRecord(0x14, 1);
    v.write(fin.data(), fin.size());
    EXPECT_EQ(wire->written, visionFrame(0, fin));
    wire->written.clear();
    const std::string app = tlsRecord(0x17, 40);
    v.write(app.data(), app.size());
    EXPECT_EQ(wire->written, visionFrame(2, app));
    EXPECT_TRUE(v.writesDirect());
    wire->written.clear();
    v.write("raw", 3);
    EXPECT_EQ(wire->written, "raw");
  }
  EXPECT_EQ(firstFrames[0], firstFrames[1]);
  // Without an inner TLS handshake a leading 0x17 is just a byte.
  auto [wire, inner] = memoryStream();
  VisionStream v(std::move(inner), u, nullptr);
  const std::string plain = tlsRecord(0x17, 20);
  v.write(plain.data(), plain.size());
  EXPECT_EQ(wire->written[16], 0);
  EXPECT_FALSE(v.writesDirect());
  // A big write is cut to one frame's worth.
  std::string big(100000, 'b');
  EXPECT_EQ(v.write(big.data(), big.size()).bytes, 65535u);
}

TEST(VisionStream, ServerFramesSplitEndAndEof) {
  const VlessUuid u = testUuid();
  const std::string reply = std::string(16, 'S') + visionFrame(0, "hello") + visionFrame(1, "bye") + "tail";
  auto [wire, inner] = memoryStream();
  VisionStream v(std::move(inner), u, nullptr);
  char buf[64];
  wire->toRead = reply.substr(0, 10);
  EXPECT_EQ(v.read(buf, sizeof buf).error, Error::Again);
  wire->toRead = reply.substr(10);
  std::string got;
  while (true) {
    IoResult r = v.read(buf, sizeof buf);
    if (r.error != Error::Ok) break;
    got.append(buf, r.bytes);
  }
  EXPECT_EQ(got, "hellobyetail");  // after end, raw bytes
  EXPECT_EQ(v.readMode(), 1);
  {
    auto [w2, in2] = memoryStream();
    VisionStream cut(std::move(in2), u, nullptr);
    w2->toRead = std::string(16, 'S') + visionFrame(0, "abc").substr(0, 6);
    w2->eof = true;
    EXPECT_EQ(cut.read(buf, sizeof buf).error, Error::Proto);
  }
  auto [w3, in3] = memoryStream();
  VisionStream whole(std::move(in3), u, nullptr);
  w3->toRead = std::string(16, 'S') + visionFrame(0, "abc");
  w3->eof = true;
  EXPECT_EQ(whole.read(buf, sizeof buf).bytes, 3u);
  EXPECT_EQ(whole.read(buf, sizeof buf).error, Error::Eof);
}

// Bytes that are no frame (a command Vision does not have) after good
// frames: the good content, then Proto; nothing of those bytes, whether
// they come with the good frames or later, whole or as a header alone.
TEST(VisionStream, BytesThatAreNoFrameEndTheStreamAfterTheGoodContent) {
  const VlessUuid u = testUuid();
  struct Case {
    const char* name;
    std::string first, later;  // what two inner reads bring
  } cases[] = {
      {"in the same read", std::string(16, 'S') + visionFrame(0, "good") + visionFrame(7, "evil"), ""},
      {"in a later read", std::string(16, 'S') + visionFrame(0, "good"), visionFrame(3, "evil") + visionFrame(0, "x")},
      {"a header alone", std::string(16, 'S') + visionFrame(0, "go") + visionFrame(0, "od"), "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [wire, inner] = memoryStream();
    VisionStream v(std::move(inner), u, nullptr);
    const std::string name = std::string("no frame, ") + c.name;  // its own line: they are one a proxy
    v.setName(name);
    test::LogCapture log;
    std::string got;
    char buf[64];
    IoResult r;
    wire->toRead = c.first;
    while ((r = v.read(buf, sizeof buf)).isOk()) got.append(buf, r.bytes);
    if (!c.later.empty()) {
      ASSERT_EQ(r.error, Error::Again);
      wire->toRead = c.later;
      while ((r = v.read(buf, sizeof buf)).isOk()) got.append(buf, r.bytes);
    }
    EXPECT_EQ(got, "good");
    EXPECT_EQ(r.error, Error::Proto);
    EXPECT_EQ(v.read(buf, sizeof buf).error, Error::Proto);
    EXPECT_EQ(log.count("[vless] '" + name + "' the server sent bytes that are no Vision frame"), 1u);
  }
}

// Hands out one finished TLS connection over a memory pipe; the test keeps
// the server end.
class TlsPairDialer final : public Dialer {
 public:
  explicit TlsPairDialer(StreamPtr client) : client_(std::move(client)) {}
  void dial(const Endpoint&, Completion done) override { done(std::move(client_)); }

 private:
  StreamPtr client_;
};

std::string drain(Stream& s) {
  std::string out;
  char buf[4096];
  while (true) {
    IoResult r = s.read(buf, sizeof buf);
    if (r.error != Error::Ok || r.bytes == 0) return out;
    out.append(buf, r.bytes);
  }
}

// Over TLS, Vision's "direct" takes the outer TLS out of the way: what the
// client writes after its direct frame and what the server sends after its
// own arrive raw on the socket.
TEST(VlessOutbound, VisionOverTlsPutsInnerRecordsOnTheRawSocket) {
  test::TempDir dir;
  tlstest::Pki pki(dir);
  ASSERT_TRUE(pki.ca("ca"));
  ASSERT_TRUE(pki.leaf("server", "ca", "DNS:proxy.test"));
  const std::string ca = pki.text("ca");
  qutls_config cfg{};
  cfg.ca = ca.c_str();
  qutls_ctx* clientCtx = qutls_ctx_new(&cfg);
  qutls_ctx* serverCtx = tlstest::serverCtx(pki.pem("server"), pki.key("server"));
  {
    auto [a, b] = testing::memoryPipe();
    auto client = std::make_unique<TlsStream>(std::move(a), clientCtx, "proxy.test", "");
    TlsStream server(std::move(b), serverCtx, "", "");
    Error ce = Error::Again, se = Error::Again;
    for (int i = 0; i < 50 && (ce != Error::Ok || se != Error::Ok); ++i) {
      ce = client->handshake();
      se = server.handshake();
    }
    ASSERT_EQ(ce, Error::Ok);
    ASSERT_EQ(se, Error::Ok);
    Stream* serverRaw = server.inner();

    const VlessUuid u = testUuid();
    TlsPairDialer dialer(std::move(client));
    VlessOutbound out(&dialer, Endpoint::fromHost("proxy.test", 443), u, "xtls-rprx-vision", "p");
    StreamPtr v;
    out.dial(Endpoint::fromHost("site.test", 443), [&](Result<StreamPtr> r) {
      ASSERT_TRUE(r);
      v = r.take();
    });
    ASSERT_TRUE(v);

    const std::string hello = tlsRecord(0x16, 300);
    ASSERT_TRUE(v->write(hello.data(), hello.size()).isOk());
    const std::string request = drain(server);
    // The first frame behind the request header: id, continue, the record.
    const std::string frameHead = std::string(u.begin(), u.end()) + std::string("\x00\x01\x31", 3);
    const size_t at = request.find(frameHead, 17);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(request.substr(at + frameHead.size() + 2, hello.size()), hello);
    const std::string serverHello = tlsRecord(0x16, 80);
    const std::string reply = std::string(2, '\0') + std::string(16, 'S') + visionFrame(0, serverHello);
    ASSERT_TRUE(server.write(reply.data(), reply.size()).isOk());
    char buf[512];
    IoResult r = v->read(buf, sizeof buf);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(std::string(buf, r.bytes), serverHello);

    const std::string app = tlsRecord(0x17, 40);
    ASSERT_TRUE(v->write(app.data(), app.size()).isOk());
    EXPECT_EQ(drain(server), visionFrame(2, app));
    const std::string next = tlsRecord(0x17, 20);
    ASSERT_TRUE(v->write(next.data(), next.size()).isOk());
    EXPECT_EQ(drain(*serverRaw), next);  // no outer record around it

    const std::string appIn = tlsRecord(0x17, 30);
    const std::string direct = visionFrame(2, appIn);
    ASSERT_TRUE(server.write(direct.data(), direct.size()).isOk());
    const std::string rawIn = tlsRecord(0x17, 25);
    ASSERT_TRUE(serverRaw->write(rawIn.data(), rawIn.size()).isOk());
    EXPECT_EQ(drain(*v), appIn + rawIn);
    v.reset();
  }
  qutls_ctx_free(serverCtx);
  qutls_ctx_free(clientCtx);
}

}  // namespace
}  // namespace quor
