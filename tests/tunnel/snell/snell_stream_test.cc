// SnellStream over an in-memory server end played by the test (with the
// server's own record codecs), the pool it hands finished connections to,
// and the HTTP obfuscation wrapper.
#include <gtest/gtest.h>

#include "core/answer_deadline_stream.h"
#include "core/config_diagnostics.h"
#include "core/event_loop.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"
#include "tunnel/snell/snell_messages.h"
#include "tunnel/snell/snell_obfs_stream.h"
#include "tunnel/snell/snell_pool.h"
#include "tunnel/snell/snell_stream.h"

namespace quor {
namespace {

using snell::Bytes;
using testing::MemoryStream;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The server end of one connection: reads what the client wrote, answers
// into what the client reads.
struct Server {
  explicit Server(const SnellConfig& cfg) : up(snell::makeReader(cfg)), down(snell::makeWriter(cfg)) {}
  std::unique_ptr<snell::RecordReader> up;
  std::unique_ptr<snell::RecordWriter> down;
  size_t readAt = 0;
  Bytes pending;
  // Records the client sent since the last call; an empty one is an end record.
  std::vector<Bytes> received(MemoryStream::Wire& w) {
    pending.insert(pending.end(), w.written.begin() + long(readAt), w.written.end());
    readAt = w.written.size();
    std::vector<Bytes> recs;
    while (true) {
      size_t used = 0;
      Bytes out;
      int code = up->read(pending, used, out);
      pending.erase(pending.begin(), pending.begin() + long(used));
      if (code == snell::RecordReader::kRecord) recs.push_back(out);
      else if (code == snell::RecordReader::kEnd) recs.push_back({});
      else {
        EXPECT_NE(code, snell::RecordReader::kFatal);
        return recs;
      }
    }
  }
  void send(MemoryStream::Wire& w, const Bytes& payload) {
    Bytes out;
    ASSERT_TRUE(down->write(payload, out));
    w.toRead.append(out.begin(), out.end());
  }
  void sendEnd(MemoryStream::Wire& w) {
    Bytes out;
    ASSERT_TRUE(down->writeEnd(out));
    w.toRead.append(out.begin(), out.end());
  }
};

struct Fixture {
  explicit Fixture(int32_t mode = 0, std::weak_ptr<SnellPool> pool = {}, uint64_t generation = 0)
      : cfg(snell::makeShapeConfig(mode, "stream-psk")), server(cfg) {
    auto [w, s] = testing::memoryStream();
    wire = w;
    mem = s.get();
    auto conn = std::make_unique<SnellConn>();
    conn->stream = std::move(s);
    conn->writer = snell::makeWriter(cfg);
    conn->reader = snell::makeReader(cfg);
    conn->generation = generation;
    stream = std::make_unique<SnellStream>(std::move(conn), "uk", Endpoint::fromHost("target.test", 443), pool);
  }
  std::string readAll() {
    std::string got;
    char buf[100000];
    while (true) {
      IoResult r = stream->read(buf, sizeof buf);
      if (!r.isOk()) {
        last = r.error;
        return got;
      }
      got.append(buf, r.bytes);
    }
  }
  SnellConfig cfg;
  Server server;
  std::shared_ptr<MemoryStream::Wire> wire;
  MemoryStream* mem = nullptr;
  std::unique_ptr<SnellStream> stream;
  Error last = Error::Ok;
};

Bytes request(const std::string& payload) {
  Bytes r;
  Endpoint t = Endpoint::fromHost("target.test", 443);
  snell::encodeRequest(snell::kCommandTcp, snell::bytesOf(std::string("uk")), &t, r);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

TEST(SnellStream, RequestRidesWithTheFirstWriteOrAFlushAlone) {
  for (int32_t mode : {0, 1, 2}) {
    Fixture f(mode);
    ASSERT_EQ(f.stream->write("GET /", 5).bytes, 5u);
    auto recs = f.server.received(*f.wire);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], request("GET /"));
    ASSERT_TRUE(f.stream->write("more", 4).isOk());
    recs = f.server.received(*f.wire);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], bytes("more"));

    Fixture g(mode);
    EXPECT_EQ(g.stream->flush(), Error::Ok);
    recs = g.server.received(*g.wire);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], request(""));
  }
}

TEST(SnellStream, RepliesOpenRefuseOrNeverCome) {
  {
    Fixture f;
    f.stream->write("x", 1);
    f.server.send(*f.wire, bytes(std::string("\0hello", 6)));
    f.server.send(*f.wire, bytes(" world"));
    f.server.sendEnd(*f.wire);
    EXPECT_EQ(f.readAll(), "hello world");
    EXPECT_EQ(f.last, Error::Eof);
  }
  {
    Fixture f;
    f.stream->write("x", 1);
    f.server.send(*f.wire, Bytes{2, 7, 3, 'n', 'o', 'p'});
    ConfigDiagnostics diag;
    EXPECT_EQ(f.readAll(), "");
    EXPECT_EQ(f.last, Error::Proto);
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_EQ(diag.entries[0].message, "[snell] target.test:443 server rejected (code 7): nop");
    EXPECT_EQ(f.stream->write("y", 1).error, Error::Proto);
  }
  {
    Fixture f;
    f.stream->write("x", 1);
    f.wire->eof = true;
    EXPECT_EQ(f.readAll(), "");
    EXPECT_EQ(f.last, Error::Eof);
  }
  {
    Fixture f;
    f.stream->write("x", 1);
    Server other(snell::makeShapeConfig(0, "other-psk"));
    other.send(*f.wire, Bytes{0});
    ConfigDiagnostics diag;
    f.readAll();
    EXPECT_EQ(f.last, Error::Proto);
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_EQ(diag.entries[0].message,
              "[snell] target.test:443 failed to decrypt downstream record (psk mismatch with server?)");
  }
}

// The wait for the server's answer, in every record format: a silent
// server fails the stream; any byte of the reply record, even one that
// cannot be opened yet (a server sending a byte a second), and a reply whose
// target is slow stop the clock.
TEST(SnellStream, AnswerClockStopsAtTheFirstByteOfTheReply) {
  struct Case {
    const char* name;
    size_t replyBytes;  // bytes of the reply record that arrive (SIZE_MAX: all)
    bool expires;
  };
  const Case cases[] = {
      {"silent", 0, true},
      {"one byte", 1, false},
      {"all but the last byte", SIZE_MAX - 1, false},
      {"the whole reply, the target slow", SIZE_MAX, false},
  };
  for (int32_t mode : {0, 1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
      test::LogCapture log;
      auto loop = createEventLoop();
      Fixture f(mode);
      AnswerDeadlineStream s(*loop, std::move(f.stream), "[snell] 's'", 50);
      ASSERT_EQ(s.write("GET /", 5).bytes, 5u);
      f.server.send(*f.wire, Bytes{0});
      const size_t whole = f.wire->toRead.size();
      f.wire->toRead.resize(c.replyBytes == SIZE_MAX - 1 ? whole - 1 : std::min(c.replyBytes, whole));
      char b[64];
      EXPECT_EQ(s.read(b, sizeof b).error, Error::Again);
      bool later = false;
      loop->addTimer(200, [&] { later = true; });
      ASSERT_TRUE(testing::runUntil(*loop, [&] { return later; }));
      EXPECT_EQ(s.expired(), c.expires);
      EXPECT_EQ(log.count("[snell] 's' the server did not answer the request within"), c.expires ? 1u : 0u);
    }
  }
}

// Good records, then in the same read the last one cut short or spoiled:
// every good byte arrives, then an error (never an end); a cut says how
// much of its record was missing.
TEST(SnellStream, GoodRecordsBeforeACutOrABadRecordThenAnError) {
  for (int32_t mode : {0, 1, 2}) {
    for (bool spoil : {false, true}) {
      test::LogCapture log;
      Fixture f(mode);
      f.stream->setName("cut-snell");
      f.stream->write("x", 1);
      const std::string good(3000, 'g');
      f.server.send(*f.wire, bytes(std::string(1, '\0') + good));
      f.server.send(*f.wire, bytes(std::string(500, 'b')));
      if (spoil) f.wire->toRead[f.wire->toRead.size() - 5] ^= 1;
      else f.wire->toRead.resize(f.wire->toRead.size() - 10);
      f.wire->eof = true;
      EXPECT_EQ(f.readAll(), good) << mode << spoil;
      EXPECT_EQ(f.last, Error::Proto) << mode << spoil;
      char c;
      EXPECT_EQ(f.stream->read(&c, 1).error, Error::Proto);
      EXPECT_EQ(log.count("[snell] 'cut-snell' the server ended the connection 10 bytes before the end of a record"),
                spoil ? 0u : 1u)
          << mode;
    }
  }
}

TEST(SnellStream, ShutdownSendsOneEndRecord) {
  Fixture f;
  f.stream->write("x", 1);
  EXPECT_EQ(f.stream->shutdownWrite(), Error::Ok);
  EXPECT_EQ(f.stream->shutdownWrite(), Error::Ok);
  auto recs = f.server.received(*f.wire);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[1].empty());
  EXPECT_FALSE(f.wire->shutdown);  // the connection stays open for reuse
  EXPECT_EQ(f.stream->write("y", 1).error, Error::Closed);
}

class SnellPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = createEventLoop();
    pool = std::make_shared<SnellPool>(*loop);
    pool->setClockForTest([this] { return now; });
  }
  enum Stage { kBeforeReply, kBeforeServerEnd, kComplete };
  struct Done {
    std::shared_ptr<MemoryStream::Wire> wire;
    MemoryStream* mem;
    Server* server;
  };
  // A stream used for one exchange up to `stage`, then destroyed (or kept
  // in `keep`, still in use).
  Done finish(Stage stage, std::unique_ptr<Fixture>* keep = nullptr) {
    auto f = std::make_unique<Fixture>(0, pool, pool->generation());
    f->stream->write("req", 3);
    if (stage != kBeforeReply) {
      f->server.send(*f->wire, Bytes{0, 'o', 'k'});
      if (stage == kComplete) f->server.sendEnd(*f->wire);
      f->readAll();
      f->stream->shutdownWrite();
    }
    servers.push_back(std::make_unique<Server>(std::move(f->server)));
    Done d{f->wire, f->mem, servers.back().get()};
    if (keep) *keep = std::move(f);
    else f.reset();
    testing::runUntil(*loop, [] { return false; }, 10);  // the pool subscribes on a later turn
    return d;
  }
  std::unique_ptr<EventLoop> loop;
  std::shared_ptr<SnellPool> pool;
  uint64_t now = 1000;
  std::vector<std::unique_ptr<Server>> servers;
};

TEST_F(SnellPoolTest, OnlyCleanlyEndedConnectionsComeBackAndGoOn) {
  finish(kBeforeReply);
  EXPECT_EQ(pool->size(), 0u);
  Done d = finish(kComplete);
  ASSERT_EQ(pool->size(), 1u);
  d.server->received(*d.wire);
  auto conn = pool->take();
  ASSERT_TRUE(conn);
  EXPECT_EQ(pool->size(), 0u);
  // Same codecs, same keys: the server reads the second request on.
  SnellStream again(std::move(conn), "uk", Endpoint::fromHost("target.test", 443), pool);
  ASSERT_TRUE(again.write("two", 3).isOk());
  auto recs = d.server->received(*d.wire);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], request("two"));
}

TEST_F(SnellPoolTest, WaitsForTheServersEndAndDropsAFlood) {
  Done d = finish(kBeforeServerEnd);
  ASSERT_EQ(pool->size(), 1u);
  EXPECT_FALSE(pool->take());
  EXPECT_EQ(pool->size(), 1u);
  d.server->sendEnd(*d.wire);
  ASSERT_TRUE(d.mem->ready);
  d.mem->ready(Event::Readable);
  EXPECT_TRUE(pool->take());

  Done e = finish(kBeforeServerEnd);
  ASSERT_EQ(pool->size(), 1u);
  e.server->send(*e.wire, Bytes(SnellPool::kDiscardLimit + 1, 'z'));
  e.mem->ready(Event::Readable);
  EXPECT_EQ(pool->size(), 0u);

  // Anything but the end record on a ready idle connection closes it.
  Done g = finish(kComplete);
  ASSERT_EQ(pool->size(), 1u);
  g.server->send(*g.wire, Bytes{1});
  g.mem->ready(Event::Readable);
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(SnellPoolTest, TenIdleAtMostAndThreeMinutesEach) {
  for (int i = 0; i < 11; ++i) finish(kComplete);
  EXPECT_EQ(pool->size(), SnellPool::kMaxIdle);
  pool->clear();
  now = 1000;
  finish(kComplete);
  now = 2000;
  finish(kComplete);
  now = 2000 + SnellPool::kIdleMs;  // the newest is just young enough
  EXPECT_TRUE(pool->take());
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_FALSE(pool->take());  // the older one had expired
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(SnellPoolTest, DroppedSessionsCloseIdleAndInUseConnections) {
  finish(kComplete);
  std::unique_ptr<Fixture> inUse;
  finish(kBeforeServerEnd, &inUse);
  ASSERT_EQ(pool->size(), 1u);
  pool->clear();
  EXPECT_EQ(pool->size(), 0u);
  inUse.reset();
  testing::runUntil(*loop, [] { return false; }, 10);
  EXPECT_EQ(pool->size(), 0u);
  // Connections dialed after the drop are pooled again.
  finish(kComplete);
  EXPECT_EQ(pool->size(), 1u);
  pool->retire();
  finish(kComplete);
  EXPECT_EQ(pool->size(), 0u);
}

TEST(SnellObfs, GetHeadWithTheFirstPayloadAndOneIdentity) {
  SnellConfig cfg;
  cfg.obfs = true;
  cfg.obfsHost = "cdn.test";
  auto [w1, s1] = testing::memoryStream();
  auto [w2, s2] = testing::memoryStream();
  StreamPtr a = snell::wrapObfs(std::move(s1), cfg);
  StreamPtr b = snell::wrapObfs(std::move(s2), cfg);
  EXPECT_EQ(a->write("", 0).bytes, 0u);
  EXPECT_TRUE(w1->written.empty());
  ASSERT_EQ(a->write("abc", 3).bytes, 3u);
  ASSERT_EQ(b->write("12345", 5).bytes, 5u);
  const auto& id = snell::obfsIdentity();
  EXPECT_EQ(w1->written, "GET / HTTP/1.1\r\nHost: cdn.test\r\nUser-Agent: " + id.userAgent +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 3\r\n"
                             "Sec-WebSocket-Key: " +
                             id.webSocketKey + "\r\n\r\nabc");
  EXPECT_NE(w2->written.find("Content-Length: 5\r\nSec-WebSocket-Key: " + id.webSocketKey), std::string::npos);
  EXPECT_EQ(id.webSocketKey.size(), 24u);
  EXPECT_EQ(id.userAgent.rfind("Mozilla/5.0 (Macintosh; Intel Mac OS X 10.", 0), 0u);
  ASSERT_EQ(a->write("def", 3).bytes, 3u);
  EXPECT_EQ(w1->written.substr(w1->written.size() - 6), "abcdef");

  // The response head, its terminator split over two reads, is skipped.
  char buf[64];
  w1->toRead = "HTTP/1.1 101 Switching Protocols\r\nX: y\r\n";
  EXPECT_EQ(a->read(buf, sizeof buf).error, Error::Again);
  w1->toRead = "\r\nrecords";
  IoResult r = a->read(buf, sizeof buf);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(std::string(buf, r.bytes), "records");
  w1->toRead = "\r\n\r\nmore";
  r = a->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.bytes), "\r\n\r\nmore");

  cfg.obfs = false;
  auto [w3, s3] = testing::memoryStream();
  Stream* raw = s3.get();
  EXPECT_EQ(snell::wrapObfs(std::move(s3), cfg).get(), raw);
}

}  // namespace
}  // namespace quor
