// MieruStream over an in-memory server end that the test plays with the
// segment codec: what the session sends first, how data is cut, the reply
// checks and the server's ways of ending a session; and the UDP datagram
// that carries frames through one such session.
#include <gtest/gtest.h>

#include <functional>

#include "core/answer_deadline_stream.h"
#include "core/log.h"
#include "core/wall_clock.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"
#include "tunnel/mieru/mieru_packet_dialer.h"
#include "tunnel/mieru/mieru_stream.h"

namespace quor {
namespace {

using testing::MemoryStream;
using Bytes = std::vector<uint8_t>;

const auto kHashed = mieru::hashPassword("alice", "pw");
const Endpoint kTarget = Endpoint::fromIp("10.0.0.1", 80, false);

struct Segment {
  mieru::Metadata m;
  Bytes payload;
};

// The server end: opens what the client wrote and answers into its input.
struct Server {
  std::shared_ptr<MemoryStream::Wire> w;
  mieru::CipherPtr rx, tx;
  size_t at = 0;
  uint32_t sessionId = 0;
  bool txNonceSent = false;

  std::vector<Segment> received() {
    std::vector<Segment> out;
    const auto& b = w->written;
    auto bytes = [&](size_t n) {
      Bytes v(b.begin() + long(at), b.begin() + long(at + n));
      at += n;
      return v;
    };
    if (!rx) {
      if (b.size() < 72) return out;
      Bytes nonce = bytes(24);
      for (uint64_t t : {unixSeconds(), unixSeconds() - 5}) {
        auto key = mieru::deriveKey(kHashed, t);
        auto probe = mieru::makeCipher(key);
        std::copy(nonce.begin(), nonce.end(), probe->nonce.begin());
        Bytes plain;
        if (!mieru::openNext(*probe, {reinterpret_cast<const uint8_t*>(b.data()) + 24, 48}, plain)) continue;
        rx = mieru::makeCipher(key);
        std::copy(nonce.begin(), nonce.end(), rx->nonce.begin());
        tx = mieru::makeCipher(key);
        tx->nonce.fill(0x42);
        break;
      }
      EXPECT_TRUE(rx) << "no key opens the first segment";
      if (!rx) return out;
    }
    while (b.size() - at >= 48) {
      Segment s;
      Bytes plain;
      Bytes sealed = bytes(48);
      EXPECT_TRUE(mieru::openNext(*rx, sealed, plain));
      EXPECT_TRUE(mieru::parseMetadata(plain, s.m));
      at += s.m.prefixLen;
      if (s.m.payloadLen) {
        Bytes block = bytes(s.m.payloadLen + 16u);
        if (mieru::isLowEntropyType(s.m.type)) {
          Bytes dec;
          EXPECT_TRUE(mieru::lowEntropyDecode(std::span(block).first(s.m.payloadLen), s.m.plainLen,
                                              s.m.lowEntropyMode, s.m.lowEntropyMask, s.m.maskRotation, dec));
          dec.insert(dec.end(), block.end() - 16, block.end());
          block = dec;
        }
        EXPECT_TRUE(mieru::openNext(*rx, block, s.payload));
      }
      at += s.m.suffixLen;
      if (s.m.type == mieru::OpenRequest) sessionId = s.m.sessionId;
      out.push_back(std::move(s));
    }
    return out;
  }
  void send(uint8_t type, const Bytes& payload, uint8_t status = 0, uint32_t sid = 0) {
    mieru::Metadata m;
    m.type = type;
    m.sessionId = sid ? sid : sessionId;
    m.status = status;
    Bytes out;
    mieru::TrafficPattern plain;
    ASSERT_TRUE(mieru::encodeSegment(*tx, !txNonceSent, m, payload, out, plain));
    txNonceSent = true;
    w->toRead.append(out.begin(), out.end());
  }
};

const Bytes kReplyOk = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

Bytes request(uint8_t cmd) {
  Bytes r;
  mieru::writeSocksRequest(r, cmd, kTarget);
  return r;
}

struct Fixture {
  std::shared_ptr<MemoryStream::Wire> w;
  std::unique_ptr<MieruStream> s;
  Server server;
  explicit Fixture(mieru::PatternPtr pattern = nullptr) {
    auto [wire, inner] = testing::memoryStream();
    w = wire;
    s = std::make_unique<MieruStream>(std::move(inner), "alice", kHashed, kTarget, MieruStream::kConnect,
                                      std::move(pattern), nullptr);
    server.w = w;
  }
  IoResult readInto(std::string& got) {
    char buf[4096];
    IoResult r = s->read(buf, sizeof buf);
    if (r.error == Error::Ok) got.append(buf, r.bytes);
    return r;
  }
};

TEST(MieruStream, FirstWriteCarriesTheRequestAndTheFirstBytes) {
  Fixture f;
  Bytes data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  IoResult r = f.s->write(data.data(), data.size());
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(r.bytes, 2000u);
  auto segs = f.server.received();
  ASSERT_EQ(segs.size(), 2u);
  const Bytes req = request(1);
  EXPECT_EQ(segs[0].m.type, mieru::OpenRequest);
  EXPECT_EQ(segs[0].m.seq, 0u);
  EXPECT_NE(segs[0].m.sessionId, 0u);
  ASSERT_EQ(segs[0].payload.size(), 1024u);
  EXPECT_TRUE(std::equal(req.begin(), req.end(), segs[0].payload.begin()));
  Bytes sent(segs[0].payload.begin() + long(req.size()), segs[0].payload.end());
  EXPECT_EQ(segs[1].m.type, mieru::ClientData);
  EXPECT_EQ(segs[1].m.seq, 1u);
  sent.insert(sent.end(), segs[1].payload.begin(), segs[1].payload.end());
  EXPECT_EQ(sent, data);

  // Bytes before the reply is complete wait; bytes after it are session data.
  std::string got;
  f.server.send(mieru::ServerData, Bytes(kReplyOk.begin(), kReplyOk.begin() + 4));
  EXPECT_EQ(f.readInto(got).error, Error::Again);
  Bytes rest(kReplyOk.begin() + 4, kReplyOk.end());
  rest.insert(rest.end(), {'h', 'i'});
  f.server.send(mieru::ServerData, rest);
  EXPECT_EQ(f.readInto(got).error, Error::Ok);
  EXPECT_EQ(got, "hi");
  EXPECT_FALSE(f.s->pending() & Event::Readable);

  // Large writes: 32 KiB segments with consecutive sequence numbers.
  Bytes big(100000, 7);
  r = f.s->write(big.data(), big.size());
  EXPECT_EQ(r.bytes, big.size());
  segs = f.server.received();
  ASSERT_EQ(segs.size(), 4u);
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(segs[i].m.seq, 2 + i);
    EXPECT_LE(segs[i].payload.size(), 32768u);
  }

  // shutdownWrite sends no close; destruction does, once.
  EXPECT_EQ(f.s->shutdownWrite(), Error::Ok);
  EXPECT_TRUE(f.server.received().empty());
  f.s.reset();
  segs = f.server.received();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].m.type, mieru::CloseRequest);
}

// The wait for the server's answer: a silent server fails the stream; any
// byte of its reply segment, even one that cannot be opened yet (a server
// sending a byte a second), and a reply whose target is slow stop the clock.
TEST(MieruStream, AnswerClockStopsAtTheFirstByteOfTheReply) {
  struct Case {
    const char* name;
    size_t replyBytes;  // bytes of the reply segment that arrive (SIZE_MAX: all)
    bool expires;
  };
  const Case cases[] = {
      {"silent", 0, true},
      {"one byte", 1, false},
      {"the nonce and part of the metadata", 40, false},
      {"the whole reply, the target slow", SIZE_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto loop = createEventLoop();
    Fixture f;
    MieruStream* inner = f.s.get();
    AnswerDeadlineStream s(*loop, std::move(f.s), "[mieru] 'm'", 50);
    ASSERT_EQ(s.write("GET /", 5).bytes, 5u);
    ASSERT_FALSE(f.server.received().empty());
    f.server.send(mieru::ServerData, kReplyOk);
    f.w->toRead.resize(std::min(c.replyBytes, f.w->toRead.size()));
    char b[64];
    EXPECT_EQ(s.read(b, sizeof b).error, Error::Again);
    EXPECT_EQ(inner->serverReplied(), c.replyBytes == SIZE_MAX);
    bool later = false;
    loop->addTimer(200, [&] { later = true; });
    ASSERT_TRUE(testing::runUntil(*loop, [&] { return later; }));
    EXPECT_EQ(s.expired(), c.expires);
    EXPECT_EQ(log.count("[mieru] 'm' the server did not answer the request within"), c.expires ? 1u : 0u);
  }
}

TEST(MieruStream, LowEntropySendsTheRequestInTheFirstDataSegment) {
  auto p = std::make_shared<mieru::TrafficPattern>();
  p->lowEntropyMode = 3;
  p->maskRotation = 32;
  Fixture f(p);
  const Bytes data = {'a', 'b', 'c'};
  ASSERT_EQ(f.s->write(data.data(), data.size()).bytes, 3u);
  auto segs = f.server.received();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].m.type, mieru::OpenRequest);
  EXPECT_TRUE(segs[0].payload.empty());
  EXPECT_EQ(segs[1].m.type, mieru::ClientDataLowEntropy);
  EXPECT_EQ(segs[1].m.lowEntropyMode, 3);
  EXPECT_EQ(segs[1].payload, request(1));
  EXPECT_EQ(segs[2].payload, data);
}

TEST(MieruStream, FlushBeforeWriteOpensWithTheRequestAlone) {
  Fixture f;
  EXPECT_EQ(f.s->flush(), Error::Ok);
  auto segs = f.server.received();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].payload, request(1));
}

TEST(MieruStream, NeverWrittenSendsNothing) {
  Fixture f;
  f.s.reset();
  EXPECT_TRUE(f.w->written.empty());
}

TEST(MieruStream, ServerEndingsBeforeTheReply) {
  setLogLevel(LogLevel::Debug);
  struct Case {
    std::string name;
    std::function<void(Server&)> answer;
    Error error;
    std::string line;  // empty: no "[mieru]" warning at all
  };
  const std::vector<Case> cases = {
      {"REP 5", [](Server& s) { s.send(mieru::OpenResponse, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}); }, Error::Proto,
       "server replied REP=5 (connection refused)"},
      {"quota", [](Server& s) { s.send(mieru::CloseResponse, {}, 1); }, Error::Proto,
       "server closed session before responding (user quota exhausted)"},
      {"oversized session payload", [](Server& s) { s.send(mieru::OpenResponse, Bytes(1025, 0)); }, Error::Proto, ""},
      {"bad reply", [](Server& s) { s.send(mieru::ServerData, {4, 0, 0}); }, Error::Proto,
       "server session response format invalid"},
      {"other session", [](Server& s) { s.send(mieru::ServerData, kReplyOk, 0, 12345); }, Error::Proto,
       "does not match this session"},
      {"client type", [](Server& s) { s.send(mieru::ClientData, kReplyOk); }, Error::Proto,
       "received segment type 6 that server should not send"},
      {"closed", [](Server& s) { s.w->eof = true; }, Error::Proto,
       "server closed without responding — check username/password and local clock sync"},
      {"garbage", [](Server& s) { s.w->toRead.append(72, 'x'); }, Error::Proto, "metadata decryption failed"},
      {"close after reply",
       [](Server& s) {
         s.send(mieru::OpenResponse, kReplyOk);
         s.send(mieru::CloseRequest, {});
       },
       Error::Eof, ""},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    Fixture f;
    ASSERT_EQ(f.s->flush(), Error::Ok);
    f.server.received();
    c.answer(f.server);
    std::string got;
    IoResult r = f.readInto(got);
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.line.empty()) {
      EXPECT_FALSE(log.has("[mieru]")) << c.name;
    } else {
      EXPECT_TRUE(log.has(c.line)) << c.name;
    }
    if (c.error == Error::Proto) {
      // Failed for good: nothing more is read, written or closed.
      EXPECT_EQ(f.readInto(got).error, Error::Proto) << c.name;
      EXPECT_EQ(f.s->write("x", 1).error, Error::Proto) << c.name;
      size_t before = f.w->written.size();
      f.s.reset();
      EXPECT_EQ(f.w->written.size(), before) << c.name;
    }
  }
  setLogLevel(LogLevel::Info);
}


// Good segments, then in the same read the last one cut short or spoiled:
// every good byte arrives, then an error (never an end); a cut says how
// much of its segment was missing.
TEST(MieruStream, GoodSegmentsBeforeACutOrABadSegmentThenAnError) {
  for (bool spoil : {false, true}) {
    test::LogCapture log;
    Fixture f;
    f.s->setName("cut-mieru");
    ASSERT_EQ(f.s->flush(), Error::Ok);
    f.server.received();
    f.server.send(mieru::OpenResponse, kReplyOk);
    const Bytes good(3000, 'g');
    f.server.send(mieru::ServerData, good);
    const size_t last = f.w->toRead.size();
    f.server.send(mieru::ServerData, Bytes(500, 'b'));
    if (spoil) f.w->toRead[last + 3] ^= 1;
    else f.w->toRead.resize(f.w->toRead.size() - 300);  // past any suffix padding, into the payload
    f.w->eof = true;
    std::string got;
    IoResult r;
    while ((r = f.readInto(got)).error == Error::Ok) {
    }
    EXPECT_EQ(got.size(), good.size()) << spoil;
    EXPECT_TRUE(got == std::string(good.begin(), good.end())) << spoil;
    EXPECT_EQ(r.error, Error::Proto) << spoil;
    EXPECT_EQ(f.readInto(got).error, Error::Proto);
    EXPECT_EQ(log.count("[mieru] 'cut-mieru' the server ended the connection 300 bytes before the end of a segment"),
              spoil ? 0u : 1u);
  }
}

// Hands out one in-memory connection and remembers it.
struct MemoryDialer : Dialer {
  std::shared_ptr<MemoryStream::Wire> w;
  MemoryStream* inner = nullptr;
  int dials = 0;
  void dial(const Endpoint&, Completion done) override {
    ++dials;
    auto [wire, stream] = testing::memoryStream();
    w = wire;
    inner = stream.get();
    done(StreamPtr(std::move(stream)));
  }
};

Bytes frame(const Endpoint& peer, const Bytes& payload) {
  Bytes f;
  mieru::writeUdpFrame(f, peer, payload);
  return f;
}

TEST(MieruDatagram, OneSessionCarriesEveryDestination) {
  auto loop = createEventLoop();
  MemoryDialer dialer;
  MieruDatagram d(*loop, MieruUdpSettings{&dialer, Endpoint::fromIp("127.0.0.1", 1, false), "alice", kHashed, {}});
  int ready = 0;
  d.setReadyCallback([&](uint32_t) { ++ready; });
  const Endpoint dns = Endpoint::fromIp("10.0.0.53", 53, false), other = Endpoint::fromHost("b.test", 5353);
  EXPECT_EQ(d.sendTo("q1", 2, dns).bytes, 2u);
  EXPECT_EQ(d.sendTo("q2", 2, other).bytes, 2u);
  Bytes big(65269, 1);
  d.sendTo(big.data(), big.size(), dns);
  Bytes huge(65270, 2);
  EXPECT_EQ(d.sendTo(huge.data(), huge.size(), dns).bytes, huge.size());  // discarded
  ASSERT_EQ(dialer.dials, 1);
  Server server;
  server.w = dialer.w;
  auto segs = server.received();
  ASSERT_GE(segs.size(), 2u);
  Bytes want;
  mieru::writeSocksRequest(want, MieruStream::kUdpAssociate, dns);
  EXPECT_EQ(segs[0].payload, want);  // the request alone, naming the first destination
  Bytes frames;
  for (size_t i = 1; i < segs.size(); ++i) frames.insert(frames.end(), segs[i].payload.begin(), segs[i].payload.end());
  Bytes expect = frame(dns, {'q', '1'});
  for (const Bytes& f : {frame(other, {'q', '2'}), frame(dns, big)}) expect.insert(expect.end(), f.begin(), f.end());
  EXPECT_EQ(frames, expect);

  // 300 answers before any recvFrom: the newest 256 stay.
  Bytes answers = kReplyOk;
  for (int i = 0; i < 300; ++i) {
    Bytes f = frame(dns, {uint8_t(i >> 8), uint8_t(i)});
    answers.insert(answers.end(), f.begin(), f.end());
  }
  server.send(mieru::OpenResponse, Bytes(answers.begin(), answers.begin() + 10));
  server.send(mieru::ServerData, Bytes(answers.begin() + 10, answers.end()));
  dialer.inner->ready(Event::Readable);
  EXPECT_EQ(ready, 1);
  uint8_t buf[16];
  Endpoint from;
  IoResult r = d.recvFrom(buf, sizeof buf, from);
  ASSERT_EQ(r.bytes, 2u);
  EXPECT_EQ(buf[0] << 8 | buf[1], 44);
  EXPECT_EQ(from, dns);

  // A bad trailer ends the tunnel; what was queued stays readable, later sends vanish.
  Bytes bad = frame(dns, {'x'});
  bad.back() = 0xfe;
  server.send(mieru::ServerData, bad);
  dialer.inner->ready(Event::Readable);
  EXPECT_TRUE(d.failed());
  size_t written = dialer.w->written.size();
  EXPECT_EQ(d.sendTo("late", 4, dns).bytes, 4u);
  EXPECT_EQ(dialer.w->written.size(), written);
  int left = 0;
  while (d.recvFrom(buf, sizeof buf, from).error == Error::Ok) ++left;
  EXPECT_EQ(left, 255);
}

}  // namespace
}  // namespace quor
