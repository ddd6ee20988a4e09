#include <gtest/gtest.h>

#include "core/wall_clock.h"
#include "inbound/shadowsocks/ss_server_stream.h"
#include "inbound/ss_test_client.h"
#include "proxy/shadowsocks/ss_stream.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

using testing::MemoryStream;
using testing::memoryStream;

const Endpoint kTarget = Endpoint::fromHost("example.test", 8443);

std::string randomText(size_t n) {
  std::string s(n, '\0');
  fillRandom({reinterpret_cast<uint8_t*>(s.data()), n});
  return s;
}

// The client stream against the server end the listener uses.
struct Pair {
  SsMethod method;
  std::vector<uint8_t> key;
  std::shared_ptr<MemoryStream::Wire> cw, sw;
  std::unique_ptr<SsStream> client;
  std::unique_ptr<SsServerStream> server;

  explicit Pair(const test::SsMethodCase& c) {
    EXPECT_TRUE(test::methodAndKey(c, method, key));
    auto [a, as] = memoryStream();
    auto [b, bs] = memoryStream();
    cw = a;
    sw = b;
    client = std::make_unique<SsStream>(std::move(as), method, key, kTarget);
    server = std::make_unique<SsServerStream>(std::move(bs), method, key, nullptr);
  }
  void shuttle() {
    sw->toRead += cw->written;
    cw->written.clear();
    cw->toRead += sw->written;
    sw->written.clear();
  }
  template <typename S>
  static std::string drain(S& s, size_t want) {
    std::string out;
    char buf[7000];
    while (out.size() < want) {
      IoResult r = s.read(buf, sizeof buf);
      if (r.error != Error::Ok) break;
      out.append(buf, r.bytes);
    }
    return out;
  }
  template <typename S>
  static void writeAll(S& s, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      IoResult r = s.write(data.data() + off, data.size() - off);
      ASSERT_EQ(r.error, Error::Ok);
      off += r.bytes;
    }
  }
};

class SsStreamMethods : public ::testing::TestWithParam<test::SsMethodCase> {};

TEST_P(SsStreamMethods, BothDirectionsAgainstTheServerEnd) {
  Pair p(GetParam());
  const std::string up = randomText(300000), down = randomText(250000);
  Pair::writeAll(*p.client, "hello");
  p.shuttle();
  ASSERT_EQ(p.server->pumpRequest(), 1);
  EXPECT_EQ(p.server->target(), kTarget);
  EXPECT_EQ(test::textOf(p.server->takeBuffered()), "hello");
  Pair::writeAll(*p.client, up);
  Pair::writeAll(*p.server, down);
  p.shuttle();
  EXPECT_EQ(Pair::drain(*p.server, up.size()), up);
  EXPECT_EQ(Pair::drain(*p.client, down.size()), down);
  p.sw->eof = true;
  p.cw->eof = true;
  char c;
  EXPECT_EQ(p.client->read(&c, 1).error, Error::Eof);
}

TEST_P(SsStreamMethods, FlushBeforeWriteSendsTheRequestAlone) {
  Pair p(GetParam());
  EXPECT_EQ(p.client->flush(), Error::Ok);
  p.shuttle();
  ASSERT_EQ(p.server->pumpRequest(), 1);
  EXPECT_EQ(p.server->target(), kTarget);
  EXPECT_TRUE(p.server->takeBuffered().empty());
  // A first write larger than the request holds is taken only in part.
  Pair q(GetParam());
  const std::string big(100000, 'x');
  IoResult r = q.client->write(big.data(), big.size());
  ASSERT_EQ(r.error, Error::Ok);
  const uint64_t share = (q.method.is2022 ? 0xfffd : 0x3fff) - kTarget.socksAddrSize();
  EXPECT_EQ(r.bytes, share);
}

// Between exchanges the stream holds no buffers; a chunk cut by an idle
// spell, and every exchange after one, still decodes.
TEST_P(SsStreamMethods, ExchangesAfterIdleSpellsAndACutChunk) {
  Pair p(GetParam());
  char c;
  for (int round = 0; round < 3; ++round) {
    const std::string up = "request " + std::to_string(round), down = randomText(5000 + round);
    Pair::writeAll(*p.client, up);
    p.shuttle();
    if (round == 0) ASSERT_EQ(p.server->pumpRequest(), 1);
    std::string got = round == 0 ? test::textOf(p.server->takeBuffered()) : Pair::drain(*p.server, up.size());
    EXPECT_EQ(got, up);
    Pair::writeAll(*p.server, down);
    p.cw->toRead += p.sw->written.substr(0, 40);  // the reply arrives in two parts
    std::string rest = p.sw->written.substr(40);
    p.sw->written.clear();
    EXPECT_EQ(p.client->read(&c, 1).error, Error::Again);
    p.cw->toRead += rest;
    EXPECT_EQ(Pair::drain(*p.client, down.size()), down);
    EXPECT_EQ(p.client->read(&c, 1).error, Error::Again);
    EXPECT_FALSE(p.client->pending() & Event::Readable);
  }
}

// The server's last chunk cut short, or spoiled, in the same read as good
// chunks: every good byte arrives, then an error (never an end), and a cut
// says how much of its chunk was missing.
TEST_P(SsStreamMethods, GoodChunksBeforeACutOrABadChunkThenAnError) {
  struct Case {
    size_t cut;      // bytes taken off the end of the wire
    bool spoil;      // flip a byte of the last payload chunk instead
    size_t missing;  // what the line names
  };
  for (const Case& k : std::vector<Case>{{100, false, 100}, {516 + 5, false, 5}, {0, true, 0}}) {
    test::LogCapture log;
    Pair p(GetParam());
    p.client->setName("cut-test");
    Pair::writeAll(*p.client, "hi");
    p.shuttle();
    ASSERT_EQ(p.server->pumpRequest(), 1);
    const std::string good = randomText(3000);
    Pair::writeAll(*p.server, good);
    Pair::writeAll(*p.server, randomText(500));
    std::string wire = p.sw->written;
    if (k.spoil) wire[wire.size() - 20] ^= 1;
    wire.resize(wire.size() - k.cut);
    p.cw->toRead = wire;  // one inner read carries it all
    p.cw->eof = true;
    std::string got;
    char buf[1000];
    IoResult r;
    while ((r = p.client->read(buf, sizeof buf)).error == Error::Ok) got.append(buf, r.bytes);
    EXPECT_EQ(got.size(), good.size()) << k.cut;
    EXPECT_TRUE(got == good);
    EXPECT_EQ(r.error, Error::Proto) << k.cut;
    EXPECT_EQ(p.client->read(buf, sizeof buf).error, Error::Proto);
    if (!k.spoil)
      EXPECT_EQ(log.count(fmt::format("[ss] 'cut-test' the server ended the connection {} bytes before the end of a "
                                      "chunk",
                                      k.missing)),
                1u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, SsStreamMethods, ::testing::ValuesIn(test::allSsMethods()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// A 2022 reply built by hand: salt, fixed header (type, timestamp, echoed
// salt, first length), then the first chunk.
std::string reply2022(const SsMethod& m, const std::vector<uint8_t>& key, const std::string& requestSalt,
                      int64_t skew, uint8_t type, const std::string& payload) {
  std::vector<uint8_t> salt(m.saltLength);
  fillRandom(salt);
  std::vector<uint8_t> subkey(m.keyLength);
  m.sessionSubkey(key, salt, subkey);
  auto cipher = AeadCipher::create(m.kind, subkey);
  std::vector<uint8_t> h = {type};
  test::putBE(h, uint64_t(int64_t(unixSeconds()) + skew), 8);
  h.insert(h.end(), requestSalt.begin(), requestSalt.end());
  test::putBE(h, payload.size(), 2);
  std::vector<uint8_t> out = salt;
  cipher->seal(h, out);
  cipher->seal(test::bytesOf(payload), out);
  return test::textOf(out);
}

// The clock stands still while the reply is built and checked, so the rows
// at the window's edges cannot fall across a second boundary.
uint64_t heldSeconds() { return 1700000000; }

TEST(SsStream2022, ResponseHeaderChecks) {
  setUnixSecondsForTest(heldSeconds);
  struct Restore {
    ~Restore() { setUnixSecondsForTest(nullptr); }
  } restore;
  const test::SsMethodCase c{"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="};
  struct Case {
    int64_t skew;
    uint8_t type;
    bool echoSalt;
    bool ok;
  };
  for (const Case& k : std::vector<Case>{{30, 1, true, true},
                                         {-30, 1, true, true},
                                         {31, 1, true, false},
                                         {-31, 1, true, false},
                                         {0, 0, true, false},
                                         {0, 1, false, false}}) {
    Pair p(c);
    ASSERT_EQ(p.client->flush(), Error::Ok);
    std::string salt = p.cw->written.substr(0, p.method.saltLength);
    if (!k.echoSalt) salt[0] ^= 1;
    p.cw->toRead = reply2022(p.method, p.key, salt, k.skew, k.type, "answer");
    char buf[16];
    IoResult r = p.client->read(buf, sizeof buf);
    if (k.ok) {
      ASSERT_EQ(r.error, Error::Ok) << k.skew;
      EXPECT_EQ(std::string(buf, r.bytes), "answer");
    } else {
      EXPECT_EQ(r.error, Error::Proto) << k.skew << " " << int(k.type);
      EXPECT_EQ(p.client->write("x", 1).error, Error::Proto);  // failed for good
    }
  }
  Pair p(c);  // a server with another PSK
  ASSERT_EQ(p.client->flush(), Error::Ok);
  std::vector<uint8_t> otherKey = p.key;
  otherKey[0] ^= 1;
  p.cw->toRead = reply2022(p.method, otherKey, p.cw->written.substr(0, p.method.saltLength), 0, 1, "answer");
  char buf[16];
  EXPECT_EQ(p.client->read(buf, sizeof buf).error, Error::Proto);
}

TEST(SsStreamLegacy, OversizedChunkAndTruncatedEnd) {
  const test::SsMethodCase c{"aes-128-gcm", "pw"};
  Pair p(c);
  std::vector<uint8_t> salt(16, 7), subkey(16);
  p.method.sessionSubkey(p.key, salt, subkey);
  auto cipher = AeadCipher::create(p.method.kind, subkey);
  std::vector<uint8_t> wire = salt;
  cipher->seal(std::vector<uint8_t>{0x00, 0x03}, wire);
  cipher->seal(test::bytesOf("abc"), wire);
  std::vector<uint8_t> tail;
  cipher->seal(std::vector<uint8_t>{0x00, 0x05}, tail);
  wire.insert(wire.end(), tail.begin(), tail.begin() + 10);  // half a length chunk
  p.cw->toRead = test::textOf(wire);
  p.cw->eof = true;
  char buf[16];
  IoResult r = p.client->read(buf, sizeof buf);
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(std::string(buf, r.bytes), "abc");
  EXPECT_EQ(p.client->read(buf, sizeof buf).error, Error::Proto);

  Pair q(c);
  std::vector<uint8_t> bad = salt;
  auto c2 = AeadCipher::create(q.method.kind, subkey);
  c2->seal(std::vector<uint8_t>{0x40, 0x00}, bad);
  q.cw->toRead = test::textOf(bad);
  EXPECT_EQ(q.client->read(buf, sizeof buf).error, Error::Proto);
}

// A server with another password sends chunks that never authenticate: one
// warning that says so, not one per connection.
TEST(SsStreamLegacy, ChunksThatDoNotAuthenticateAreSaidOncePerProxy) {
  test::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    Pair p({"aes-128-gcm", "pw"});
    p.client->setName("junk-test");
    p.cw->toRead = randomText(4096);
    char buf[16];
    EXPECT_EQ(p.client->read(buf, sizeof buf).error, Error::Proto);
  }
  EXPECT_EQ(log.count("[ss] 'junk-test' authentication failed: wrong password or cipher?"), 1u);
  EXPECT_EQ(log.count("authentication failed"), 1u);
}

// Output still queued when the caller half-closes: the close follows once it drained.
TEST(SsStreamLegacy, ShutdownWaitsForQueuedOutput) {
  Pair p({"aes-256-gcm", "pw"});
  p.cw->writeRoom = 10;
  ASSERT_EQ(p.client->write("data", 4).error, Error::Ok);
  EXPECT_EQ(p.client->shutdownWrite(), Error::Ok);
  EXPECT_FALSE(p.cw->shutdown);
  EXPECT_TRUE(p.client->pending() & Event::Writable);
  p.cw->writeRoom = UINT64_MAX;
  EXPECT_EQ(p.client->flush(), Error::Ok);
  EXPECT_TRUE(p.cw->shutdown);
  p.shuttle();
  EXPECT_EQ(p.server->pumpRequest(), 1);
  EXPECT_EQ(test::textOf(p.server->takeBuffered()), "data");
}

}  // namespace
}  // namespace quor
