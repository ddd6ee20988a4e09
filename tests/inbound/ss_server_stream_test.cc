#include "inbound/shadowsocks/ss_server_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/wall_clock.h"
#include "inbound/ss_test_client.h"

namespace quor {
namespace {

using test::bytesOf;
using test::SsTestClient;
using test::textOf;

// An in-memory client connection: the test appends what the client sends and
// collects what the server writes, optionally only `writeRoom` bytes at a time.
class MemoryStream final : public Stream {
 public:
  struct Shared {
    std::vector<uint8_t> toServer;
    bool clientClosed = false;
    std::vector<uint8_t> fromServer;
    uint64_t writeRoom = UINT64_MAX;
    bool serverShutdown = false;
  };
  explicit MemoryStream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  IoResult read(void* buf, size_t len) override {
    if (s_->toServer.empty()) return IoResult::fail(s_->clientClosed ? Error::Eof : Error::Again);
    size_t n = std::min(len, s_->toServer.size());
    std::memcpy(buf, s_->toServer.data(), n);
    s_->toServer.erase(s_->toServer.begin(), s_->toServer.begin() + static_cast<ptrdiff_t>(n));
    return IoResult::ok(n);
  }
  IoResult write(const void* data, size_t len) override {
    size_t n = std::min<uint64_t>(len, s_->writeRoom);
    if (n == 0) return IoResult::fail(Error::Again);
    s_->writeRoom -= s_->writeRoom == UINT64_MAX ? 0 : n;
    auto* p = static_cast<const uint8_t*>(data);
    s_->fromServer.insert(s_->fromServer.end(), p, p + n);
    return IoResult::ok(n);
  }
  Error shutdownWrite() override {
    s_->serverShutdown = true;
    return Error::Ok;
  }

 private:
  std::shared_ptr<Shared> s_;
};

struct Conn {
  SsMethod method;
  std::vector<uint8_t> key;
  std::shared_ptr<MemoryStream::Shared> wire = std::make_shared<MemoryStream::Shared>();
  std::unique_ptr<SsServerStream> server;
  std::unique_ptr<SsTestClient> client;

  Conn(const test::SsMethodCase& c, SaltReplayFilter* filter) {
    EXPECT_TRUE(test::methodAndKey(c, method, key)) << c.name;
    server = std::make_unique<SsServerStream>(std::make_unique<MemoryStream>(wire), method, key, filter);
    client = std::make_unique<SsTestClient>(method, key);
  }
  void send(const std::vector<uint8_t>& b) { wire->toServer.insert(wire->toServer.end(), b.begin(), b.end()); }
  std::string readAll() {
    std::string out;
    char buf[70000];
    while (true) {
      IoResult r = server->read(buf, sizeof(buf));
      if (r.error != Error::Ok) {
        lastReadError = r.error;
        return out;
      }
      out.append(buf, r.bytes);
    }
  }
  Error lastReadError = Error::Ok;
};

const Endpoint kTarget = Endpoint::fromHost("example.test", 8443);

class SsStreamMethods : public ::testing::TestWithParam<test::SsMethodCase> {};

// Request, preface, both directions and the client's end, for every method.
TEST_P(SsStreamMethods, RequestRelayAndEnd) {
  SaltReplayFilter filter;
  Conn c(GetParam(), &filter);
  c.send(c.client->request(kTarget, bytesOf("hello")));
  ASSERT_EQ(c.server->pumpRequest(), 1);
  EXPECT_EQ(c.server->target(), kTarget);
  EXPECT_EQ(textOf(c.server->takeBuffered()), "hello");

  ASSERT_EQ(c.server->write("world", 5).bytes, 5u);
  ASSERT_EQ(c.server->write("!!", 2).bytes, 2u);
  ASSERT_TRUE(c.client->feed(c.wire->fromServer));
  EXPECT_EQ(textOf(c.client->received()), "world!!");

  c.send(c.client->chunk(bytesOf("more data")));
  c.wire->clientClosed = true;
  EXPECT_EQ(c.readAll(), "more data");
  EXPECT_EQ(c.lastReadError, Error::Eof);
}

// A wrong key fails the first sealed part and records nothing.
TEST_P(SsStreamMethods, WrongKeyFails) {
  SaltReplayFilter filter;
  Conn c(GetParam(), &filter);
  std::vector<uint8_t> otherKey = c.key;
  otherKey[0] ^= 1;
  SsTestClient wrong(c.method, otherKey);
  c.send(wrong.request(kTarget, bytesOf("x")));
  EXPECT_EQ(c.server->pumpRequest(), 2);
  EXPECT_EQ(filter.size(), 0u);
  char b[8];
  EXPECT_EQ(c.server->read(b, 8).error, Error::Proto);
  EXPECT_EQ(c.server->write("x", 1).error, Error::Proto);
}

INSTANTIATE_TEST_SUITE_P(All, SsStreamMethods, ::testing::ValuesIn(test::allSsMethods()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

test::SsMethodCase method(const std::string& name) {
  for (auto& c : test::allSsMethods())
    if (c.name == name) return c;
  return {};
}

TEST(SsServerStream, ReplayedSaltRefusedOnlyAfterAuthentication) {
  for (const char* name : {"aes-256-gcm", "2022-blake3-aes-128-gcm"}) {
    SCOPED_TRACE(name);
    SaltReplayFilter filter;
    Conn genuine(method(name), &filter);
    std::vector<uint8_t> captured = genuine.client->request(kTarget, bytesOf("GET /"));
    // Junk under the genuine salt before the genuine connection: refused,
    // and it must not poison the salt for the real client.
    Conn junk(method(name), &filter);
    std::vector<uint8_t> bytes(captured.begin(), captured.begin() + genuine.method.saltLength);
    bytes.resize(bytes.size() + 60, 0xAB);
    junk.send(bytes);
    EXPECT_EQ(junk.server->pumpRequest(), 2);

    genuine.send(captured);
    ASSERT_EQ(genuine.server->pumpRequest(), 1);

    // Thousands of unauthenticated salts cannot push the real one out.
    for (int i = 0; i < 5000; ++i) {
      Conn flood(method(name), &filter);
      std::vector<uint8_t> f(flood.method.saltLength + 40);
      fillRandom(f);
      flood.send(f);
      ASSERT_EQ(flood.server->pumpRequest(), 2);
    }
    EXPECT_EQ(filter.size(), 1u);

    Conn replay(method(name), &filter);
    replay.send(captured);
    EXPECT_EQ(replay.server->pumpRequest(), 2);
  }
}

TEST(SaltReplayFilter, RetentionAndCapacity) {
  uint64_t now = 1000;
  SaltReplayFilter f([&now] { return now; });
  std::vector<uint8_t> salt(16, 7);
  EXPECT_TRUE(f.insertIfNew(salt));
  EXPECT_FALSE(f.insertIfNew(salt));
  now += 59999;
  EXPECT_FALSE(f.insertIfNew(salt));
  now += 1;
  EXPECT_TRUE(f.insertIfNew(salt));  // 60000 ms later
  for (uint32_t i = 0; i < SaltReplayFilter::kCapacity; ++i) {
    std::vector<uint8_t> other(16, 0);
    std::memcpy(other.data(), &i, sizeof(i));
    other[15] = 1;
    ASSERT_TRUE(f.insertIfNew(other));
  }
  EXPECT_TRUE(f.insertIfNew(salt));  // pushed out by 4096 newer salts
  EXPECT_EQ(f.size(), SaltReplayFilter::kCapacity);
}

TEST(SsServerStream, TimestampWindow) {
  struct Case {
    int64_t offset;
    int want;
  } cases[] = {{30, 1}, {-30, 1}, {31, 2}, {-31, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset);
    // Retry when the second ticked between building and checking.
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint64_t before = unixSeconds();
      Conn c(method("2022-blake3-aes-256-gcm"), nullptr);
      c.send(c.client->request(kTarget, {}, k.offset));
      int got = c.server->pumpRequest();
      if (unixSeconds() != before) continue;
      EXPECT_EQ(got, k.want);
      break;
    }
  }
}

// Only an address and zero padding: no preface; the first response write
// carries the client's salt.
TEST(SsServerStream, EmptyInitialPayload2022) {
  Conn c(method("2022-blake3-chacha20-poly1305"), nullptr);
  c.send(c.client->request(Endpoint::fromIp("10.1.2.3", 80, false), {}));
  ASSERT_EQ(c.server->pumpRequest(), 1);
  EXPECT_TRUE(c.server->takeBuffered().empty());
  ASSERT_EQ(c.server->write("ok", 2).bytes, 2u);
  ASSERT_TRUE(c.client->feed(c.wire->fromServer));  // checks the echoed salt
  EXPECT_EQ(textOf(c.client->received()), "ok");
}

TEST(SsServerStream, PaddingIsSkipped2022) {
  Conn c(method("2022-blake3-aes-128-gcm"), nullptr);
  c.send(c.client->request(kTarget, bytesOf("data"), 0, 300));
  ASSERT_EQ(c.server->pumpRequest(), 1);
  EXPECT_EQ(textOf(c.server->takeBuffered()), "data");
}

TEST(SsServerStream, LegacyAddressSplitOverChunks) {
  Conn c(method("chacha20-ietf-poly1305"), nullptr);
  std::vector<uint8_t> addr;
  writeSocksAddr(addr, kTarget);
  std::vector<uint8_t> first(addr.begin(), addr.begin() + 3);
  std::vector<uint8_t> second(addr.begin() + 3, addr.end());
  second.push_back('Z');
  std::vector<uint8_t> bytes = c.client->saltOnly();
  c.client->appendChunk(bytes, first);
  c.send(bytes);
  EXPECT_EQ(c.server->pumpRequest(), 0);
  c.send(c.client->chunk(second));
  ASSERT_EQ(c.server->pumpRequest(), 1);
  EXPECT_EQ(c.server->target(), kTarget);
  EXPECT_EQ(textOf(c.server->takeBuffered()), "Z");
}

TEST(SsServerStream, LegacyUnknownAddressTypeFails) {
  Conn c(method("aes-128-gcm"), nullptr);
  std::vector<uint8_t> bytes = c.client->saltOnly();
  c.client->appendChunk(bytes, {9, 1, 2, 3});
  c.send(bytes);
  EXPECT_EQ(c.server->pumpRequest(), 2);
}

TEST(SsServerStream, ChunkLengthLimits) {
  {
    Conn c(method("aes-256-gcm"), nullptr);
    std::vector<uint8_t> bytes = c.client->request(kTarget, {});
    c.client->appendChunk(bytes, std::vector<uint8_t>(16384, 1));
    c.send(bytes);
    EXPECT_EQ(c.server->pumpRequest(), 2);
  }
  {
    Conn c(method("aes-256-gcm"), nullptr);
    std::vector<uint8_t> bytes = c.client->request(kTarget, {});
    c.client->appendChunk(bytes, std::vector<uint8_t>(16383, 1));
    c.send(bytes);
    ASSERT_EQ(c.server->pumpRequest(), 1);
    c.wire->clientClosed = true;
    EXPECT_EQ(c.readAll().size(), 16383u);
    EXPECT_EQ(c.lastReadError, Error::Eof);
  }
  {
    Conn c(method("2022-blake3-aes-128-gcm"), nullptr);
    std::vector<uint8_t> bytes = c.client->request(kTarget, {});
    c.client->appendChunk(bytes, std::vector<uint8_t>(65535, 2));
    c.send(bytes);
    ASSERT_EQ(c.server->pumpRequest(), 1);
    c.wire->clientClosed = true;
    EXPECT_EQ(c.readAll().size(), 65535u);
    EXPECT_EQ(c.lastReadError, Error::Eof);
  }
}

// A whole request, some data and a chunk cut anywhere (inside its length,
// after its length, inside its payload), then the close: the whole chunks'
// data first, then an error, never an end, so the relay resets the remote
// instead of passing a cut upload on as complete.
TEST(SsServerStream, CutChunkEndsWithAnError) {
  for (const char* m : {"2022-blake3-aes-256-gcm", "aes-256-gcm"}) {
    for (size_t keep : {size_t{5}, size_t{18}, size_t{44}}) {
      SCOPED_TRACE(std::string(m) + " keeps " + std::to_string(keep));
      Conn c(method(m), nullptr);
      std::vector<uint8_t> bytes = c.client->request(kTarget, bytesOf("a"));
      c.client->appendChunk(bytes, bytesOf("bcd"));
      std::vector<uint8_t> cut = c.client->chunk(bytesOf("never whole"));
      ASSERT_EQ(cut.size(), 45u);
      bytes.insert(bytes.end(), cut.begin(), cut.begin() + long(keep));
      c.send(bytes);
      c.wire->clientClosed = true;
      ASSERT_EQ(c.server->pumpRequest(), 1);
      std::string got = textOf(c.server->takeBuffered());
      got += c.readAll();
      EXPECT_EQ(got, "abcd");
      EXPECT_EQ(c.lastReadError, Error::Proto);
    }
  }
}

TEST(SsServerStream, LargeFirstWrite2022) {
  Conn c(method("2022-blake3-aes-128-gcm"), nullptr);
  c.send(c.client->request(kTarget, {}));
  ASSERT_EQ(c.server->pumpRequest(), 1);
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  IoResult r = c.server->write(data.data(), data.size());
  ASSERT_EQ(r.bytes, 65535u);
  r = c.server->write(data.data() + 65535, data.size() - 65535);
  ASSERT_EQ(r.bytes, data.size() - 65535);
  ASSERT_TRUE(c.client->feed(c.wire->fromServer));
  EXPECT_EQ(c.client->firstPayloadLength, 65535u);
  EXPECT_EQ(c.client->chunkLengths, std::vector<uint64_t>{100000 - 65535});
  EXPECT_EQ(c.client->received(), data);
}

// A slow client: sealed bytes queue inside the stream, pending() says so, and
// flush and a deferred shutdown deliver everything in order.
TEST(SsServerStream, BackpressureQueuesAndFlushes) {
  Conn c(method("aes-128-gcm"), nullptr);
  c.send(c.client->request(kTarget, {}));
  ASSERT_EQ(c.server->pumpRequest(), 1);
  c.wire->writeRoom = 100;
  std::vector<uint8_t> data(600000, 'q');
  size_t taken = 0;
  while (taken < data.size()) {
    IoResult r = c.server->write(data.data() + taken, data.size() - taken);
    if (r.error == Error::Again) break;
    ASSERT_EQ(r.error, Error::Ok);
    taken += r.bytes;
  }
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, data.size());  // stops once 256 KiB wait for the client
  EXPECT_TRUE(c.server->pending() & Event::Writable);
  EXPECT_EQ(c.server->shutdownWrite(), Error::Again);
  EXPECT_FALSE(c.wire->serverShutdown);
  c.wire->writeRoom = UINT64_MAX;
  EXPECT_EQ(c.server->flush(), Error::Ok);
  EXPECT_FALSE(c.server->pending() & Event::Writable);
  EXPECT_TRUE(c.wire->serverShutdown);
  ASSERT_TRUE(c.client->feed(c.wire->fromServer));
  EXPECT_EQ(c.client->received().size(), taken);
}

// Decrypted bytes the reader has not taken are reported as readable.
TEST(SsServerStream, PendingReportsBufferedPlaintext) {
  Conn c(method("aes-128-gcm"), nullptr);
  std::vector<uint8_t> bytes = c.client->request(kTarget, {});
  c.client->appendChunk(bytes, bytesOf("0123456789"));
  c.send(bytes);
  ASSERT_EQ(c.server->pumpRequest(), 1);
  char b[4];
  ASSERT_EQ(c.server->read(b, 4).bytes, 4u);
  EXPECT_TRUE(c.server->pending() & Event::Readable);
  EXPECT_EQ(c.readAll(), "456789");
  EXPECT_FALSE(c.server->pending() & Event::Readable);
}

}  // namespace
}  // namespace quor
