// XhttpDialer against the xhttp test server (tests/fixtures/xhttp) in echo
// mode over real HTTP/2 (prior knowledge) and HTTP/1.1 connections: each
// mode carries bytes both ways, a burst of dials opens the connections the
// default limit gives, and a drained pool lets its open streams finish.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/tcp_dialer.h"
#include "support/peer_process.h"
#include "transport/ws/stream_pump.h"
#include "transport/xhttp/xhttp_dialer.h"
#include "transport/xhttp/xhttp_stream.h"

namespace quor {
namespace {

using testing::pump;
using testing::runUntil;

class NoResolver final : public Resolver {
 public:
  void resolve(std::string_view, uint16_t, Completion done) override { done(Error::Io); }
};

struct Server {
  Server() : port(test::freeLoopbackPort()) {
    char tmpl[] = "/tmp/quor-xhttp-XXXXXX";
    dir = ::mkdtemp(tmpl);
    log = dir + "/server.log";
    proc = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/xhttp/xhttp_server.py",
                                 "--port", std::to_string(port), "--path", "/x", "--log", log},
        dir + "/out.log");
    up = proc->waitForPort(port, 10000);
  }
  ~Server() {
    proc->stop();
    std::system(("rm -rf " + dir).c_str());
  }
  size_t count(const std::string& what) const {
    std::ifstream in(log);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.find(what) != std::string::npos;
    return n;
  }
  uint16_t port;
  std::string dir, log;
  std::unique_ptr<test::PeerProcess> proc;
  bool up = false;
};

bool haveH2() { return std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") == 0; }

struct Client {
  explicit Client(XhttpOptions o) : loop(createEventLoop()), tcp(*loop, resolver), dialer(*loop, tcp, std::move(o)) {}
  StreamPtr dial(uint16_t port) {
    StreamPtr s;
    bool done = false;
    dialer.dial(Endpoint::fromIp("127.0.0.1", port, false), [&](Result<StreamPtr> r) {
      done = true;
      if (r) s = r.take();
    });
    runUntil(*loop, [&] { return done; });
    return s;
  }
  std::unique_ptr<EventLoop> loop;
  NoResolver resolver;
  TcpDialer tcp;
  XhttpDialer dialer;
};

XhttpOptions plainOptions(XhttpMode mode, bool http1) {
  XhttpOptions o;
  o.path = "/x";
  o.tls = false;
  o.http1 = http1;
  o.mode = mode;
  return o;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

TEST(XhttpFixture, EachModeCarriesBytesBothWays) {
  if (!haveH2()) GTEST_SKIP() << "python3-h2 missing";
  Server server;
  ASSERT_TRUE(server.up);
  struct Case {
    XhttpMode mode;
    bool http1;
  } cases[] = {{XhttpMode::PacketUp, false}, {XhttpMode::StreamUp, false}, {XhttpMode::StreamOne, false},
               {XhttpMode::PacketUp, true}};
  for (auto& c : cases) {
    Client client(plainOptions(c.mode, c.http1));
    StreamPtr s = client.dial(server.port);
    ASSERT_TRUE(s) << xhttpModeName(c.mode);
    const std::string out = pattern(3 << 20, 'a');
    auto got = pump(*client.loop, *s, out, out.size(), 30000);
    EXPECT_EQ(got.in.size(), out.size()) << xhttpModeName(c.mode) << " http1=" << c.http1;
    EXPECT_TRUE(got.in == out) << xhttpModeName(c.mode);
  }
  EXPECT_GE(server.count("conn proto=h1"), 1u);
  EXPECT_GE(server.count("conn proto=h2"), 3u);
}

TEST(XhttpFixture, FortyParallelDialsOpenConnectionsByTheDefaultLimit) {
  if (!haveH2()) GTEST_SKIP() << "python3-h2 missing";
  Server server;
  ASSERT_TRUE(server.up);
  Client client(plainOptions(XhttpMode::StreamUp, false));
  std::vector<StreamPtr> streams;
  int answers = 0;
  for (int i = 0; i < 40; ++i)
    client.dialer.dial(Endpoint::fromIp("127.0.0.1", server.port, false), [&](Result<StreamPtr> r) {
      ++answers;
      if (r) streams.push_back(r.take());
    });
  ASSERT_TRUE(runUntil(*client.loop, [&] { return answers == 40; }));
  EXPECT_EQ(streams.size(), 40u);
  const uint32_t limit = client.dialer.concurrencyLimit();
  ASSERT_TRUE(runUntil(*client.loop, [&] { return server.count("method=POST") == 40; }, 10000));
  EXPECT_EQ(server.count("conn proto=h2"), (40 + limit - 1) / limit) << "limit " << limit;
}

TEST(XhttpFixture, ADrainedPoolFinishesOpenStreams) {
  if (!haveH2()) GTEST_SKIP() << "python3-h2 missing";
  Server server;
  ASSERT_TRUE(server.up);
  for (XhttpMode mode : {XhttpMode::StreamUp, XhttpMode::PacketUp}) {
    const size_t before = server.count("conn proto=h2");
    Client client(plainOptions(mode, false));
    StreamPtr s = client.dial(server.port);
    ASSERT_TRUE(s);
    const std::string first = pattern(1 << 20, 'f'), second = pattern(1 << 20, 's');
    auto a = pump(*client.loop, *s, first, first.size(), 20000);
    ASSERT_TRUE(a.in == first) << xhttpModeName(mode);
    // GOAWAY on the stream's connection: the stream itself goes on.
    client.dialer.discardPool();
    EXPECT_EQ(client.dialer.poolSize(), 0u);
    auto b = pump(*client.loop, *s, second, second.size(), 20000);
    EXPECT_TRUE(b.in == second) << xhttpModeName(mode) << " got " << b.in.size() << " end " << errorName(b.end);
    ASSERT_EQ(s->shutdownWrite(), Error::Ok);
    if (mode == XhttpMode::StreamUp) {
      // The end of the upload ends the echo: the download closes cleanly.
      auto end = pump(*client.loop, *s, "", 1, 10000);
      EXPECT_EQ(end.end, Error::Eof);
    }
    // The next dial opens a fresh connection.
    StreamPtr next = client.dial(server.port);
    ASSERT_TRUE(next);
    // The server logs the connection in its own process, maybe after the dial answered.
    EXPECT_TRUE(runUntil(*client.loop, [&] { return server.count("conn proto=h2") - before >= 2; }, 5000))
        << xhttpModeName(mode);
  }
}

}  // namespace
}  // namespace quor
