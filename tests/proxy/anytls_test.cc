#include <gtest/gtest.h>

#include "core/answer_deadline_stream.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/socks_addr.h"
#include "proxy/anytls/anytls_codec.h"
#include "proxy/anytls/anytls_outbound.h"
#include "proxy/anytls/anytls_padding.h"
#include "proxy/anytls/anytls_session.h"
#include "support/hanging_dialer.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

using anytls::Cmd;
using anytls::PaddingScheme;
using testing::memoryStream;
using testing::MemoryStream;

struct WireFrame {
  uint8_t cmd;
  uint32_t id;
  std::string data;
};

// The frames in what the client wrote after the preamble, waste included.
std::vector<WireFrame> framesOf(const std::string& bytes) {
  std::vector<WireFrame> out;
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  anytls::Frame f;
  while (size_t n = anytls::parseFrame(in, f)) {
    out.push_back({f.cmd, f.streamId, std::string(f.data.begin(), f.data.end())});
    in = in.subspan(n);
  }
  EXPECT_TRUE(in.empty()) << "trailing partial frame";
  return out;
}

std::vector<WireFrame> withoutWaste(std::vector<WireFrame> v) {
  std::erase_if(v, [](const WireFrame& f) { return f.cmd == uint8_t(Cmd::Waste); });
  return v;
}

std::string frame(Cmd c, uint32_t id, const std::string& data = {}) {
  std::vector<uint8_t> out;
  anytls::appendFrame(out, c, id, asBytes(data));
  return std::string(out.begin(), out.end());
}

std::string socksForm(const Endpoint& ep) {
  std::vector<uint8_t> b;
  writeSocksAddr(b, ep);
  return std::string(b.begin(), b.end());
}

TEST(AnyTlsPadding, SchemeTexts) {
  const std::string defMd5 = toHex(std::span<const uint8_t>(md5(asBytes(anytls::kDefaultPaddingScheme))));
  EXPECT_EQ(anytls::kDefaultPaddingScheme.size(), 137u);
  for (const char* word : {"", "default", "Default", " default \r"}) {
    PaddingScheme s = PaddingScheme::parse(word);
    EXPECT_EQ(s.stopCount, 8u) << word;
    EXPECT_EQ(s.md5Hex, defMd5) << word;
    EXPECT_EQ(s.lines.size(), 8u);
  }
  for (const char* word : {"OFF", "None", "0"}) {
    PaddingScheme s = PaddingScheme::parse(word);
    EXPECT_EQ(s.stopCount, 0u) << word;
    EXPECT_TRUE(s.md5Hex.empty() && s.text.empty() && s.lines.empty()) << word;
  }
  // A user scheme keeps its text exactly, surrounding spaces included.
  const std::string user = " stop=3\r\n0=10-20\r\n1=5-6 ";
  PaddingScheme u = PaddingScheme::parse(user);
  EXPECT_EQ(u.text, user);
  EXPECT_EQ(u.md5Hex, toHex(std::span<const uint8_t>(md5(asBytes(user)))));
  EXPECT_EQ(u.stopCount, 3u);
  ASSERT_EQ(u.lines.size(), 2u);
  EXPECT_EQ(u.lines[1], std::make_pair(int32_t(1), std::string("5-6")));

  struct StopCase {
    const char* text;
    uint32_t stop;
  } stops[] = {
      {"stop=3x", 3}, {"stop=5\nstop=", 5}, {"stop=5\nstop=abc", 5}, {"STOP=4", 0}, {"stop=2\nstop=6", 6},
  };
  for (auto& c : stops) EXPECT_EQ(PaddingScheme::parseText(c.text).stopCount, c.stop) << c.text;
}

TEST(AnyTlsPadding, SizeLists) {
  struct Case {
    const char* line;
    std::vector<int32_t> lo, hi;  // each entry drawn within [lo, hi]
  } cases[] = {
      {"1=5", {}, {}},            // a single number adds nothing
      {"1=0-10", {}, {}},         // lo is not above 0
      {"1=10-5", {5}, {9}},       // read as 5 to 9
      {"1=7-8", {7}, {7}},        // hi itself is never chosen
      {"1=9-9", {9}, {9}},
      {"1= c , 100-400,,x", {-1, 100}, {-1, 399}},
  };
  uint64_t rng = anytls::seedRng();
  for (auto& c : cases) {
    PaddingScheme s = PaddingScheme::parseText(std::string("stop=4\n") + c.line);
    for (int round = 0; round < 50; ++round) {
      auto sizes = s.packetSizes(1, rng);
      ASSERT_EQ(sizes.size(), c.lo.size()) << c.line;
      for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_GE(sizes[i], c.lo[i]) << c.line;
        EXPECT_LE(sizes[i], c.hi[i]) << c.line;
      }
    }
    EXPECT_TRUE(s.packetSizes(2, rng).empty());  // no line for the index
  }
  // A server scheme must fit waste frames; a user scheme is only clamped.
  EXPECT_TRUE(PaddingScheme::parse("").valid());
  EXPECT_FALSE(PaddingScheme::parseText("stop=2\n1=70000-80000").valid());
  EXPECT_FALSE(PaddingScheme::parseText("stop=2\n1=100-200,zz").valid());
}

TEST(AnyTlsPadding, SplitPacket) {
  std::vector<uint8_t> out;
  std::vector<uint64_t> chunks;
  // Short data fills its chunk with a waste frame when there is room for its header.
  anytls::splitPacket(std::vector<uint8_t>(5, 'd'), {100}, out, chunks);
  EXPECT_EQ(chunks, std::vector<uint64_t>{100});
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 12), std::string("ddddd\x00\x00\x00\x00\x00\x00\x58", 12));
  anytls::splitPacket(std::vector<uint8_t>(5, 'd'), {10}, out, chunks);
  EXPECT_EQ(chunks, std::vector<uint64_t>{5});
  // No data left: a pure waste chunk of s + 7 bytes.
  anytls::splitPacket(std::vector<uint8_t>(4, 'd'), {4, 20}, out, chunks);
  EXPECT_EQ(chunks, (std::vector<uint64_t>{4, 27}));
  // Check entries stop the list once the data is placed.
  anytls::splitPacket(std::vector<uint8_t>(300, 'd'), {450, -1, 600, -1, 700}, out, chunks);
  EXPECT_EQ(chunks, std::vector<uint64_t>{450});
  anytls::splitPacket(std::vector<uint8_t>(1000, 'd'), {450, -1, 600, -1, 700}, out, chunks);
  EXPECT_EQ(chunks, (std::vector<uint64_t>{450, 600}));
  EXPECT_EQ(out.size(), 1050u);
  // Data beyond the list is one more chunk; an empty list is one chunk.
  anytls::splitPacket(std::vector<uint8_t>(30, 'd'), {10}, out, chunks);
  EXPECT_EQ(chunks, (std::vector<uint64_t>{10, 20}));
  anytls::splitPacket(std::vector<uint8_t>(30, 'd'), {}, out, chunks);
  EXPECT_EQ(chunks, std::vector<uint64_t>{30});
  // A size no waste frame can fill is clamped, never written with a wrapped length.
  anytls::splitPacket(std::vector<uint8_t>(1, 'd'), {200000}, out, chunks);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(out.size(), 1u + 7 + 65535);
  EXPECT_EQ(out[6], 0xFF);
  EXPECT_EQ(out[7], 0xFF);
}

struct SessionRig {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::shared_ptr<MemoryStream::Wire> wire;
  MemoryStream* conn = nullptr;
  std::shared_ptr<AnyTlsSession> session;

  explicit SessionRig(const std::string& scheme = "", uint64_t maxStreams = 16) {
    auto [w, s] = memoryStream();
    wire = w;
    conn = s.get();
    session = AnyTlsSession::create(*loop, std::move(s), "pw", PaddingScheme::parse(scheme), maxStreams);
  }
  void serverSends(const std::string& bytes, uint32_t ev = Event::Readable) {
    wire->toRead += bytes;
    conn->ready(ev);
  }
};

TEST(AnyTlsSession, PreambleSettingsAndFirstStream) {
  SessionRig rig;
  ASSERT_TRUE(rig.session);
  EXPECT_EQ(rig.conn->interest, Event::Readable | Event::Writable);
  const Endpoint target = Endpoint::fromHost("web.test", 443);
  auto s1 = rig.session->openStream(target);
  ASSERT_TRUE(s1);
  const auto digest = sha256(asBytes("pw"));
  ASSERT_GE(rig.wire->written.size(), 64u);
  EXPECT_EQ(rig.wire->written.substr(0, 32), std::string(digest.begin(), digest.end()));
  EXPECT_EQ(rig.wire->written.substr(32, 32), std::string("\x00\x1e", 2) + std::string(30, '\0'));
  auto frames = framesOf(rig.wire->written.substr(64));
  const std::string settings = "v=2\nclient=quor/0.1\npadding-md5=" + rig.session->scheme().md5Hex;
  auto data = withoutWaste(frames);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].cmd, uint8_t(Cmd::Settings));
  EXPECT_EQ(data[0].data, settings);
  EXPECT_EQ(data[1].cmd, uint8_t(Cmd::Open));
  EXPECT_EQ(data[1].id, 1u);
  EXPECT_EQ(data[2].cmd, uint8_t(Cmd::Data));
  EXPECT_EQ(data[2].data, socksForm(target));
  // Packet 1 of the default scheme is padded to 100..399 bytes.
  const size_t packet1 = rig.wire->written.size() - 64;
  // (97 bytes of frames: a drawn size up to 104 leaves no room for a waste header.)
  EXPECT_TRUE(packet1 == 97 || (packet1 >= 105 && packet1 < 400)) << packet1;

  // Ids count up; a 100,000-byte write takes one frame's worth.
  auto s2 = rig.session->openStream(target);
  EXPECT_EQ(s2->id(), 2u);
  rig.wire->written.clear();
  std::string big(100000, 'b');
  IoResult w = s2->write(big.data(), big.size());
  EXPECT_EQ(w.bytes, 65535u);
  auto wf = withoutWaste(framesOf(rig.wire->written));
  ASSERT_EQ(wf.size(), 1u);
  EXPECT_EQ(wf[0].data.size(), 65535u);
  // Dropping a stream without shutdownWrite still sends its Fin.
  rig.wire->written.clear();
  s2.reset();
  auto fin = withoutWaste(framesOf(rig.wire->written));
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].cmd, uint8_t(Cmd::Fin));
  EXPECT_EQ(fin[0].id, 2u);
}

TEST(AnyTlsSession, EmptySchemeSendsNoWasteAndStreamLimitHolds) {
  SessionRig rig("off", 2);
  auto a = rig.session->openStream(Endpoint::fromIp("1.2.3.4", 80, false));
  auto b = rig.session->openStream(Endpoint::fromIp("1.2.3.4", 80, false));
  EXPECT_FALSE(rig.session->openStream(Endpoint::fromIp("1.2.3.4", 80, false)));
  a.reset();
  auto c = rig.session->openStream(Endpoint::fromIp("1.2.3.4", 80, false));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id(), 3u);
  EXPECT_EQ(rig.wire->written.substr(32, 2), std::string("\x00\x00", 2));
  auto frames = framesOf(rig.wire->written.substr(34));
  for (auto& f : frames) EXPECT_NE(f.cmd, uint8_t(Cmd::Waste));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].data, "v=2\nclient=quor/0.1\npadding-md5=");
}

TEST(AnyTlsSession, ServerFrames) {
  test::LogCapture logs;
  SessionRig rig("off");
  auto s1 = rig.session->openStream(Endpoint::fromHost("a.test", 80));
  auto s2 = rig.session->openStream(Endpoint::fromHost("b.test", 80));
  uint32_t seen1 = 0;
  s1->setReadyCallback([&](uint32_t ev) { seen1 |= ev; });
  s1->setInterest(Event::Readable);
  rig.wire->written.clear();
  // A frame split across reads, several in one read, unknown ids and commands.
  // A version-2 server's settings answer (command 10) is no unknown command.
  const std::string burst = frame(Cmd::Data, 1, "hello") + frame(Cmd::Data, 9, "lost") +
                            frame(Cmd::ServerSettings, 0, "v=2") + frame(Cmd(42), 1, "??") +
                            frame(Cmd::OpenResult, 1) + frame(Cmd::HeartbeatRequest, 7) +
                            frame(Cmd::Data, 2, "two");
  rig.serverSends(burst.substr(0, 9));
  EXPECT_EQ(seen1, 0u);
  rig.serverSends(burst.substr(9));
  EXPECT_TRUE(seen1 & Event::Readable);
  char buf[16];
  IoResult r = s1->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.bytes), "hello");
  EXPECT_EQ(s1->read(buf, sizeof buf).error, Error::Again);  // the empty OpenResult changed nothing
  EXPECT_EQ(logs.count("[anytls] the server sent a frame of unknown command 42 (2 bytes) after the TLS handshake"),
            1u);
  EXPECT_EQ(logs.count("unknown command 10"), 0u);
  auto reply = framesOf(rig.wire->written);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].cmd, uint8_t(Cmd::HeartbeatReply));
  EXPECT_EQ(reply[0].id, 7u);
  EXPECT_TRUE(reply[0].data.empty());

  // An open failure ends that stream only, its text escaped in the log.
  rig.serverSends(frame(Cmd::OpenResult, 1, "no\x1b[31m route"));
  EXPECT_EQ(s1->read(buf, sizeof buf).error, Error::Eof);
  EXPECT_TRUE(logs.has("[anytls] stream 1 open failed: no\\x1b[31m route"));
  // A padding update without a stop line is ignored; a valid one is adopted.
  rig.serverSends(frame(Cmd::PaddingUpdate, 0, "1=10-20"));
  EXPECT_EQ(rig.session->scheme().stopCount, 0u);
  rig.serverSends(frame(Cmd::PaddingUpdate, 0, "stop=3\n1=70000-80000"));
  EXPECT_EQ(rig.session->scheme().stopCount, 0u);
  rig.serverSends(frame(Cmd::PaddingUpdate, 0, "stop=3\n1=10-20"));
  EXPECT_EQ(rig.session->scheme().stopCount, 3u);
  // Padding has ended on this session (the empty scheme): nothing is shaped.
  rig.wire->written.clear();
  s2->write("x", 1);
  EXPECT_EQ(rig.wire->written, frame(Cmd::Data, 2, "x"));

  // An alert ends every stream: remaining bytes first, then an error; the session is done.
  uint32_t seen2 = 0;
  s2->setReadyCallback([&](uint32_t ev) { seen2 |= ev; });
  s2->setInterest(Event::Readable);
  rig.serverSends(frame(Cmd::Data, 2, "tail") + frame(Cmd::Alert, 0, std::string(1000, 'A')));
  EXPECT_TRUE(seen2 & Event::Readable);
  EXPECT_FALSE(rig.session->alive());
  EXPECT_TRUE(logs.has("[anytls] server alert: " + std::string(256, 'A') + "..."));
  r = s2->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.bytes), "twotail");
  EXPECT_EQ(s2->read(buf, sizeof buf).error, Error::Closed);
  EXPECT_EQ(s2->write("x", 1).error, Error::Closed);
  EXPECT_FALSE(rig.session->openStream(Endpoint::fromHost("c.test", 80)));
}

// Heartbeats are answered at once; a server that asks on while it reads
// none of the answers is cut off rather than queued for without end.
TEST(AnyTlsSession, HeartbeatsAreAnsweredUntilTheServerStopsReading) {
  test::LogCapture logs;
  SessionRig rig("off");
  auto st = rig.session->openStream(Endpoint::fromHost("a.test", 80));
  rig.wire->written.clear();
  std::string some;
  for (int i = 0; i < 200; ++i) some += frame(Cmd::HeartbeatRequest, 0);
  rig.serverSends(some);
  rig.serverSends(some);
  EXPECT_TRUE(rig.session->alive());
  EXPECT_EQ(framesOf(rig.wire->written).size(), 400u);
  rig.wire->writeRoom = 0;
  rig.serverSends(some);
  EXPECT_TRUE(rig.session->alive());
  rig.serverSends(some);
  EXPECT_FALSE(rig.session->alive());
  EXPECT_TRUE(logs.has("[anytls] the server sent 256 heartbeats without reading our answers, closing"));
  char buf[16];
  EXPECT_EQ(st->read(buf, sizeof buf).error, Error::Closed);
}

// The wait for a stream's answer. A server of version 2 (it answered our
// settings, or answered an open) sends an open answer once the target is
// reached, so a stream without one fails; its open answer stops the clock
// though the target is slow. A server that never showed it answers opens
// (version 1, or one that says nothing) owes none, and the stream waits
// as over Trojan.
TEST(AnyTlsSession, AnswerClockStopsAtTheOpenAnswer) {
  struct Case {
    const char* name;
    std::string before;  // what the server sent when the session opened
    std::string after;   // what it sent after the request (stream id 1)
    bool expires;
  };
  const Case cases[] = {
      {"settings answer, no open answer", frame(Cmd::ServerSettings, 0, "v=2"), "", true},
      {"open answer, target slow", frame(Cmd::ServerSettings, 0, "v=2"), frame(Cmd::OpenResult, 1), false},
      {"data", frame(Cmd::ServerSettings, 0, "v=2"), frame(Cmd::Data, 1, "x"), false},
      {"silent server", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    SessionRig rig("off");
    AnswerDeadlineStream s(*rig.loop, rig.session->openStream(Endpoint::fromHost("a.test", 80)), "[anytls] 'a'",
                           50);
    s.setReadyCallback([](uint32_t) {});
    s.setInterest(Event::Readable);
    if (!c.before.empty()) rig.serverSends(c.before);
    ASSERT_EQ(s.write("GET /", 5).bytes, 5u);
    if (!c.after.empty()) rig.serverSends(c.after);
    bool later = false;
    rig.loop->addTimer(300, [&] { later = true; });
    ASSERT_TRUE(testing::runUntil(*rig.loop, [&] { return later; }));
    EXPECT_EQ(s.expired(), c.expires);
    EXPECT_EQ(logs.count("[anytls] 'a' the server did not answer the request within"), c.expires ? 1u : 0u);
  }
}

// Frames of the session arriving a byte at a time hold the clock until the
// stream's own answer is whole.
TEST(AnyTlsSession, AnswerArrivingSlowlyIsNotCut) {
  SessionRig rig("off");
  AnswerDeadlineStream s(*rig.loop, rig.session->openStream(Endpoint::fromHost("a.test", 80)), "[anytls] 'a'", 50);
  s.setReadyCallback([](uint32_t) {});
  s.setInterest(Event::Readable);
  rig.serverSends(frame(Cmd::ServerSettings, 0, "v=2"));
  ASSERT_EQ(s.write("GET /", 5).bytes, 5u);
  const std::string answer = frame(Cmd::OpenResult, 1) + frame(Cmd::Data, 1, "hello");
  for (char ch : answer) {
    bool later = false;
    rig.loop->addTimer(20, [&] { later = true; });
    ASSERT_TRUE(testing::runUntil(*rig.loop, [&] { return later; }));
    rig.serverSends(std::string(1, ch));
  }
  EXPECT_FALSE(s.expired());
  char buf[16];
  IoResult r = s.read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.bytes), "hello");
}

// The first byte of a stream's open answer stops its clock, as over a
// connection of its own, though the rest comes long after the deadline; a
// frame begun for another stream does not, nor one too short to name its
// stream while the session carries others.
TEST(AnyTlsSession, FirstByteOfTheOpenAnswerStopsTheClock) {
  struct Case {
    const char* name;
    bool second;         // a second stream shares the session
    std::string begun;   // the partial frame the server sent after the request
    bool expires;
  };
  const std::string answer = frame(Cmd::OpenResult, 1) + frame(Cmd::Data, 1, "hello");
  const Case cases[] = {
      {"one byte, only stream", false, answer.substr(0, 1), false},
      {"header naming the stream", true, answer.substr(0, 5), false},
      {"header naming the other stream", true, frame(Cmd::OpenResult, 2).substr(0, 5), true},
      {"one byte, shared session", true, answer.substr(0, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig("off");
    AnswerDeadlineStream s(*rig.loop, rig.session->openStream(Endpoint::fromHost("a.test", 80)), "[anytls] 'a'",
                           50);
    auto other = c.second ? rig.session->openStream(Endpoint::fromHost("b.test", 80)) : nullptr;
    s.setReadyCallback([](uint32_t) {});
    s.setInterest(Event::Readable);
    rig.serverSends(frame(Cmd::ServerSettings, 0, "v=2"));
    ASSERT_EQ(s.write("GET /", 5).bytes, 5u);
    rig.serverSends(c.begun);
    bool later = false;
    rig.loop->addTimer(400, [&] { later = true; });
    ASSERT_TRUE(testing::runUntil(*rig.loop, [&] { return later; }));
    EXPECT_EQ(s.expired(), c.expires);
    if (c.expires) continue;
    rig.serverSends(answer.substr(c.begun.size()));
    char buf[16];
    IoResult r = s.read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, r.bytes), "hello");
  }
}

// A server that never pauses gets a bounded number of reads per wake-up;
// the rest follows from the loop.
TEST(AnyTlsSession, ReadsYieldToTheLoop) {
  SessionRig rig("off");
  auto st = rig.session->openStream(Endpoint::fromHost("a.test", 80));
  std::string waste;
  while (waste.size() < 2u * 1024 * 1024) waste += frame(Cmd::Waste, 0, std::string(16000, '\0'));
  rig.serverSends(waste);
  EXPECT_EQ(rig.wire->reads, uint64_t(AnyTlsSession::kReadsPerEvent));
  EXPECT_FALSE(rig.wire->toRead.empty());
  testing::runUntil(*rig.loop, [&] { return rig.wire->toRead.empty(); }, 5000);
  EXPECT_TRUE(rig.wire->toRead.empty());
  EXPECT_TRUE(rig.session->alive());
}

// A web server behind the port answers with a page: it is said once, and the
// session ends.
TEST(AnyTlsSession, JunkAfterTheHandshakeIsReported) {
  test::LogCapture logs;
  SessionRig rig("off");
  auto st = rig.session->openStream(Endpoint::fromHost("a.test", 80));
  rig.wire->eof = true;
  rig.serverSends("HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_FALSE(rig.session->alive());
  EXPECT_TRUE(logs.has("[anytls] the server ended the session inside a frame (28 bytes left over) after the TLS "
                       "handshake: not an AnyTLS server, or a wrong password?"));
  char buf[16];
  EXPECT_EQ(st->read(buf, sizeof buf).error, Error::Proto);
}

// However the session breaks off after good frames, its open streams get
// their data and then an error: a stream ends only with its FIN.
TEST(AnyTlsSession, SessionFailuresEndOpenStreamsWithAnError) {
  struct Case {
    std::string name;
    std::string tail;  // after a good Data frame, in the same read
    Error end;         // what the connection answers after that
    Error want;
    std::string line;
  };
  const std::string half = frame(Cmd::Data, 1, "lost in the cut").substr(0, 10);
  const std::vector<Case> cases = {
      {"end between frames", "", Error::Eof, Error::Proto,
       "[anytls] 'cut-any' the server ended the session before the FIN of 1 open stream(s): their transfers were cut"},
      {"FIN, then the end", frame(Cmd::Fin, 1), Error::Eof, Error::Eof, ""},
      {"cut inside a frame", half, Error::Eof, Error::Proto,
       "[anytls] 'cut-any' the server ended the session 12 bytes before the end of a frame: the transfer was cut"},
      {"cut inside a header", half.substr(0, 4), Error::Eof, Error::Proto,
       "the server ended the session 3 bytes before the end of a frame"},
      {"reset", half, Error::Io, Error::Io,
       "[anytls] 'cut-any' the session to the server failed (Io), cutting 1 open stream(s)"},
      {"bad TLS record", "", Error::Proto, Error::Proto, "the session to the server failed (Proto)"},
      {"alert", frame(Cmd::Alert, 0, "bye"), Error::Eof, Error::Closed, "[anytls] server alert: bye"},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    SessionRig rig("off");
    rig.session->setName("cut-any");
    auto st = rig.session->openStream(Endpoint::fromHost("a.test", 80));
    st->setReadyCallback([](uint32_t) {});
    st->setInterest(Event::Readable);
    rig.wire->eof = true;
    rig.wire->endWith = c.end;
    rig.serverSends(frame(Cmd::Data, 1, "good bytes") + c.tail);
    EXPECT_FALSE(rig.session->alive()) << c.name;
    char buf[64];
    IoResult r = st->read(buf, sizeof buf);
    ASSERT_EQ(r.error, Error::Ok) << c.name;
    EXPECT_EQ(std::string(buf, r.bytes), "good bytes") << c.name;
    EXPECT_EQ(st->read(buf, sizeof buf).error, c.want) << c.name;
    if (!c.line.empty()) EXPECT_EQ(logs.count(c.line), 1u) << c.name;
    EXPECT_EQ(logs.count("not an AnyTLS server"), 0u) << c.name;
  }
}

// A session that ends cleanly (between frames, as after close_notify) ends
// each stream by its FIN: a stream still without one was cut, whether its
// data came as one large frame or as 1,000 small ones, in one read or many.
TEST(AnyTlsSession, AStreamWithoutItsFinWhenTheSessionEndsWasCut) {
  struct Case {
    const char* name;
    bool small;      // 1,000 frames of 16 bytes instead of one of 16,000
    bool reads;      // each frame in a read of its own
    bool fin;        // stream 1 got its FIN before the end
  } cases[] = {
      {"one frame, no FIN", false, false, false}, {"one frame, FIN", false, false, true},
      {"1000 frames, no FIN", true, false, false}, {"1000 frames in 1000 reads, no FIN", true, true, false},
      {"1000 frames in 1000 reads, FIN", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    SessionRig rig("off");
    rig.session->setName("p");
    auto st = rig.session->openStream(Endpoint::fromHost("a.test", 80));
    auto done = rig.session->openStream(Endpoint::fromHost("b.test", 80));
    for (auto* s : {st.get(), done.get()}) {
      s->setReadyCallback([](uint32_t) {});
      s->setInterest(Event::Readable);
    }
    std::vector<std::string> frames;
    std::string want;
    for (int i = 0; i < (c.small ? 1000 : 1); ++i) {
      std::string piece(c.small ? 16 : 16000, char('a' + i % 26));
      frames.push_back(frame(Cmd::Data, 1, piece));
      want += piece;
    }
    frames.push_back(frame(Cmd::Data, 2, "whole") + frame(Cmd::Fin, 2));
    if (c.fin) frames.push_back(frame(Cmd::Fin, 1));
    if (c.reads) {
      for (auto& f : frames) rig.serverSends(f);
    } else {
      std::string all;
      for (auto& f : frames) all += f;
      rig.serverSends(all);
    }
    ASSERT_TRUE(rig.session->alive());
    rig.wire->eof = true;
    rig.serverSends("");
    EXPECT_FALSE(rig.session->alive());
    std::string got;
    std::vector<char> buf(65536);
    IoResult r;
    while ((r = st->read(buf.data(), buf.size())).isOk()) got.append(buf.data(), r.bytes);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.error, c.fin ? Error::Eof : Error::Proto);
    r = done->read(buf.data(), buf.size());
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(std::string(buf.data(), r.bytes), "whole");
    EXPECT_EQ(done->read(buf.data(), buf.size()).error, Error::Eof) << "a stream that got its FIN ended well";
    EXPECT_EQ(logs.count("[anytls] 'p' the server ended the session before the FIN of 1 open stream(s)"),
              c.fin ? 0u : 1u);
  }
}

// A connection whose writes fail once the server's reset has come, while
// what the server sent before it still waits to be read.
class ResetOnWrite final : public Stream {
 public:
  ResetOnWrite(std::unique_ptr<MemoryStream> inner, const bool* reset) : inner_(std::move(inner)), reset_(reset) {}
  IoResult read(void* buf, size_t len) override { return inner_->read(buf, len); }
  IoResult write(const void* data, size_t len) override {
    return *reset_ ? IoResult::fail(Error::Io) : inner_->write(data, len);
  }
  Error shutdownWrite() override { return inner_->shutdownWrite(); }
  Error flush() override { return *reset_ ? Error::Io : inner_->flush(); }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { inner_->setReadyCallback(std::move(cb)); }
  void setInterest(uint32_t events) override { inner_->setInterest(events); }

 private:
  std::unique_ptr<MemoryStream> inner_;
  const bool* reset_;
};

// The server sends its last 100,000 bytes and resets while the client
// uploads: the upload's write meets the reset first, yet each stream gets
// every byte the server sent, then the error (an end for the one whose FIN
// came), and nothing more is written.
TEST(AnyTlsSession, AWriteThatMeetsAResetStillDeliversWhatTheServerSent) {
  // The reads end with the reset, or (the write took the socket's error)
  // with a plain end; either way the stream fails with the write's error.
  for (Error readEnd : {Error::Io, Error::Eof}) {
    SCOPED_TRACE(errorName(readEnd));
    test::LogCapture logs;
    auto loop = createEventLoop();
    auto [wire, inner] = memoryStream();
    bool reset = false;
    auto session = AnyTlsSession::create(*loop, std::make_unique<ResetOnWrite>(std::move(inner), &reset), "pw",
                                         PaddingScheme::parse("off"), 16);
    ASSERT_TRUE(session);
    session->setName("p");
    auto up = session->openStream(Endpoint::fromHost("a.test", 80));
    auto done = session->openStream(Endpoint::fromHost("b.test", 80));
    for (auto* s : {up.get(), done.get()}) {
      s->setReadyCallback([](uint32_t) {});
      s->setInterest(Event::Readable | Event::Writable);
    }
    std::string want;
    for (int i = 0; want.size() < 100000; ++i) {
      std::string piece(std::min<size_t>(100000 - want.size(), 9000), char('a' + i % 26));
      wire->toRead += frame(Cmd::Data, 1, piece);
      want += piece;
    }
    wire->toRead += frame(Cmd::Data, 2, "whole") + frame(Cmd::Fin, 2);
    wire->eof = true;
    wire->endWith = readEnd;
    reset = true;
    const size_t writtenBefore = wire->written.size();
    std::string upload(4096, 'u');
    EXPECT_EQ(up->write(upload.data(), upload.size()).error, Error::Io);
    EXPECT_EQ(up->write(upload.data(), upload.size()).error, Error::Io);
    EXPECT_FALSE(session->alive()) << "a session whose write failed takes no new stream";

    std::string got;
    Error end = Error::Ok;
    std::vector<char> buf(65536);
    ASSERT_TRUE(testing::runUntil(*loop, [&] {
      IoResult r;
      while ((r = up->read(buf.data(), buf.size())).isOk()) got.append(buf.data(), r.bytes);
      end = r.error;
      return end != Error::Again;
    }));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(end, Error::Io);
    IoResult r = done->read(buf.data(), buf.size());
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(std::string(buf.data(), r.bytes), "whole");
    EXPECT_EQ(done->read(buf.data(), buf.size()).error, Error::Eof);
    EXPECT_EQ(wire->written.size(), writtenBefore);
    EXPECT_FALSE(session->openStream(Endpoint::fromHost("c.test", 80)));
    EXPECT_EQ(logs.count(std::string("[anytls] 'p' a write to the server failed (Io) and its reads ended (") +
                         std::string(errorName(readEnd)) + "): cutting 1 open stream(s)"),
              1u);
  }
}

// After a failed write the server may go on sending for longer than the
// drain bound: the bound counts from its last byte, so all of it arrives;
// only once it has been silent for the whole bound is the session cut, with
// a line that says so.
TEST(AnyTlsSession, DrainAfterAFailedWriteCountsFromTheServersSilence) {
  test::LogCapture logs;
  auto loop = createEventLoop();
  auto [wire, inner] = memoryStream();
  MemoryStream* raw = inner.get();
  bool reset = false;
  auto session = AnyTlsSession::create(*loop, std::make_unique<ResetOnWrite>(std::move(inner), &reset), "pw",
                                       PaddingScheme::parse("off"), 16);
  ASSERT_TRUE(session);
  session->setName("p");
  session->setDrainBound(100);
  auto st = session->openStream(Endpoint::fromHost("a.test", 80));
  st->setReadyCallback([](uint32_t) {});
  st->setInterest(Event::Readable | Event::Writable);
  reset = true;
  EXPECT_EQ(st->write("up", 2).error, Error::Io);
  std::string got, want;
  Error end = Error::Again;
  std::vector<char> buf(65536);
  auto drain = [&] {
    IoResult r;
    while ((r = st->read(buf.data(), buf.size())).isOk()) got.append(buf.data(), r.bytes);
    end = r.error;
  };
  // A piece every 40 ms for a second: ten times the bound.
  for (int i = 0; i < 25; ++i) {
    std::string piece(1000, char('a' + i));
    want += piece;
    wire->toRead += frame(Cmd::Data, 1, piece);
    raw->ready(Event::Readable);
    bool later = false;
    loop->addTimer(40, [&] { later = true; });
    ASSERT_TRUE(testing::runUntil(*loop, [&] { return later; }));
    drain();
    ASSERT_EQ(end, Error::Again) << "cut after " << got.size() << " bytes";
  }
  ASSERT_TRUE(testing::runUntil(*loop, [&] {
    drain();
    return end != Error::Again;
  }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(end, Error::Io);
  EXPECT_EQ(logs.count("[anytls] 'p' the server neither ended nor sent for 100 ms after a write to it failed"), 1u);
}

// A fake server end: the dialer hands out memory streams and keeps them.
struct FakeServer : Dialer {
  std::vector<Completion> pending;
  std::vector<std::shared_ptr<MemoryStream::Wire>> wires;
  void dial(const Endpoint&, Completion done) override { pending.push_back(std::move(done)); }
  void answer(size_t i) {
    auto [w, s] = memoryStream();
    wires.push_back(w);
    auto done = std::move(pending[i]);
    done(StreamPtr(std::move(s)));
  }
};

TEST(AnyTlsOutbound, PoolWaitersAndLimits) {
  auto loop = createEventLoop();
  FakeServer server;
  auto ob = std::make_shared<AnyTlsOutbound>(*loop, &server, Endpoint::fromIp("127.0.0.1", 1, false), "pw",
                                             PaddingScheme::parse("off"), "p", 0, 2);
  std::vector<StreamPtr> streams;
  std::vector<Error> errors;
  auto collect = [&](Result<StreamPtr> r) {
    if (r) streams.push_back(r.take());
    else errors.push_back(r.error());
  };
  // Eleven dials while the first session is being opened: one TLS connection.
  for (int i = 0; i < 11; ++i) ob->dial(Endpoint::fromHost("t.test", 80), collect);
  ASSERT_EQ(server.pending.size(), 1u);
  server.answer(0);
  EXPECT_EQ(streams.size(), 11u);
  EXPECT_EQ(ob->sessions(), 1u);
  // The 17th stream opens a second connection; the first session is unaffected.
  for (int i = 0; i < 6; ++i) ob->dial(Endpoint::fromHost("t.test", 80), collect);
  EXPECT_EQ(streams.size(), 16u);
  ASSERT_EQ(server.pending.size(), 2u);
  server.answer(1);
  EXPECT_EQ(streams.size(), 17u);
  EXPECT_EQ(ob->sessions(), 2u);
  // With the pool at its limit of 2, further streams share the least busy session.
  for (int i = 0; i < 20; ++i) ob->dial(Endpoint::fromHost("t.test", 80), collect);
  EXPECT_EQ(streams.size(), 37u);
  EXPECT_EQ(server.pending.size(), 2u);
  // A name longer than 255 bytes is refused before anything is written.
  ob->dial(Endpoint::fromHost(std::string(256, 'a'), 80), collect);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], Error::Proto);
  // After dropSessions the next dial opens a new session.
  ob->dropSessions();
  ob->dial(Endpoint::fromHost("t.test", 80), collect);
  EXPECT_EQ(server.pending.size(), 3u);
  // The dial fails: the requester and both waiters get the error; the next dial tries again.
  ob->dial(Endpoint::fromHost("t.test", 80), collect);
  ob->dial(Endpoint::fromHost("t.test", 80), collect);
  server.pending[2](Error::Io);
  EXPECT_EQ(errors, (std::vector<Error>{Error::Proto, Error::Io, Error::Io, Error::Io}));
  ob->dial(Endpoint::fromHost("t.test", 80), collect);
  EXPECT_EQ(server.pending.size(), 4u);
  // The outbound is destroyed while dialing: the late completion touches
  // nothing and fails the requester and its waiter with Closed.
  ob->dial(Endpoint::fromHost("t.test", 80), collect);
  ob.reset();
  errors.clear();
  server.answer(3);
  EXPECT_EQ(errors, (std::vector<Error>{Error::Closed, Error::Closed}));
}

TEST(AnyTlsOutbound, UdpOverAStream) {
  auto loop = createEventLoop();
  FakeServer server;
  auto ob = std::make_shared<AnyTlsOutbound>(*loop, &server, Endpoint::fromIp("127.0.0.1", 1, false), "pw",
                                             PaddingScheme::parse("none"), "p");
  AnyTlsPacketDialer pd(*loop, ob);
  EXPECT_FALSE(pd.suitsQuic());
  DatagramPtr dg;
  pd.dial(Endpoint{}, [&](Result<DatagramPtr> r) { dg = r.take(); });
  ASSERT_TRUE(dg);
  const Endpoint dns = Endpoint::fromIp("10.0.0.53", 53, false);
  dg->sendTo("query", 5, dns);
  ASSERT_EQ(server.pending.size(), 1u);
  server.answer(0);
  auto frames = framesOf(server.wires[0]->written.substr(34));
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[2].cmd, uint8_t(Cmd::Data));
  EXPECT_EQ(frames[2].data, socksForm(Endpoint::fromHost("sp.v2.udp-over-tcp.arpa", 0)));
  std::string body;
  for (size_t i = 3; i < frames.size(); ++i) body += frames[i].data;
  EXPECT_EQ(body, "\x01" + socksForm(dns) + std::string("\x00\x05query", 7));
  // A destination named beyond 255 bytes opens no stream.
  dg->sendTo("q", 1, Endpoint::fromHost(std::string(300, 'n'), 53));
  EXPECT_EQ(server.pending.size(), 1u);
  // Once the outbound is gone, new destinations fail without dialing.
  ob.reset();
  dg->sendTo("q", 1, Endpoint::fromIp("10.0.0.54", 53, false));
  EXPECT_EQ(server.pending.size(), 1u);
}

}  // namespace
}  // namespace quor
