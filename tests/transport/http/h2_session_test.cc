// H2Session and H2Stream against nghttpd on loopback, each case over
// cleartext HTTP/2 (prior knowledge) and over TLS with ALPN h2 through
// TlsDialer trusting a test CA, plus the header-field order of requests.
#include "transport/http/h2_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "core/event_loop.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "core/tcp_stream.h"
#include "core/wrapped_stream.h"
#include "support/live_net.h"
#include "support/peer_process.h"
#include "transport/http/h2_stream.h"
#include "transport/http/nghttpd_peer.h"
#include "transport/tls/tls_dialer.h"
#include "transport/tls/tls_stream.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

using test::Nghttpd;
using testing::runUntil;
using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(H2RequestFields, OrderOfPseudoHeadersAndLength) {
  struct Case {
    const char* what;
    HttpRequest req;
    Fields want;
  };
  HttpRequest get{"GET", "https", "example.test", "/x", "", {}, false, std::nullopt};
  get.headers.add("user-agent", "quor");
  HttpRequest connect{"CONNECT", "https", "example.test:443", "/", "", {}, true, std::nullopt};
  HttpRequest udp{"CONNECT", "https", "proxy.test", "/.well-known/masque/udp/h/53/", "connect-udp", {}, true,
                  std::nullopt};
  HttpRequest post{"POST", "https", "example.test", "/up", "", {}, true, 5};
  post.headers.add("x-a", "1");
  HttpRequest lengthWithoutBody{"GET", "https", "example.test", "/", "", {}, false, 5};
  std::vector<Case> cases = {
      {"GET", get, {{":method", "GET"}, {":authority", "example.test"}, {":scheme", "https"}, {":path", "/x"},
                    {"user-agent", "quor"}}},
      {"plain CONNECT", connect, {{":method", "CONNECT"}, {":authority", "example.test:443"}}},
      {"extended CONNECT", udp,
       {{":method", "CONNECT"}, {":protocol", "connect-udp"}, {":authority", "proxy.test"}, {":scheme", "https"},
        {":path", "/.well-known/masque/udp/h/53/"}}},
      {"POST with length", post,
       {{":method", "POST"}, {":authority", "example.test"}, {":scheme", "https"}, {":path", "/up"},
        {"content-length", "5"}, {"x-a", "1"}}},
      {"length without body", lengthWithoutBody,
       {{":method", "GET"}, {":authority", "example.test"}, {":scheme", "https"}, {":path", "/"}}},
  };
  for (auto& c : cases) EXPECT_EQ(h2RequestFields(c.req), c.want) << c.what;
}

StreamPtr connectTo(uint16_t port) {
  int fd = testing::connectLoopback(port);
  if (fd < 0) return nullptr;
  testing::setNonBlocking(fd);
  return std::make_unique<TcpStream>(fd);
}

// Reads an exchange to its end, recording the body and the final read result.
struct Reader {
  explicit Reader(std::unique_ptr<H2Stream> s) : stream(std::move(s)) {
    stream->setResponseCallback([this] { ++responses; });
    stream->setReadyCallback([this](uint32_t ev) {
      if (ev & Event::Readable) drain();
    });
    stream->setInterest(Event::Readable);
  }
  void drain() {
    char buf[32768];
    while (!finished) {
      IoResult r = stream->read(buf, sizeof buf);
      if (r.error == Error::Again) return;
      if (r.error != Error::Ok) {
        finished = true;
        end = r.error;
        return;
      }
      body.append(buf, r.bytes);
    }
  }
  std::unique_ptr<H2Stream> stream;
  std::string body;
  int responses = 0;
  bool finished = false;
  Error end = Error::Ok;
};

// Every case runs twice: cleartext, and over TLS (GetParam() true).
class H2SessionTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    pki_ = new tlstest::Pki(*dir_);
    certsOk_ = pki_->ca("testca") && pki_->leaf("server", "testca", "DNS:localhost,IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    if (!test::haveTool("nghttpd")) GTEST_SKIP() << "nghttpd (nghttp2-server) not installed";
    loop = createEventLoop();
    if (tls()) {
      ASSERT_TRUE(certsOk_) << "no test certificates";
      TlsDialer::Config c;
      c.ca = pki_->text("testca");
      c.alpn = "h2";
      tcp = std::make_unique<TcpDialer>(*loop, resolver);
      tlsDialer = std::make_unique<TlsDialer>(*loop, *tcp, c);
    }
  }
  static bool tls() { return GetParam(); }
  // nghttpd's key and certificate options for this run (empty: cleartext).
  static std::string key() { return tls() ? pki_->key("server") : ""; }
  static std::string cert() { return tls() ? pki_->pem("server") : ""; }
  static std::string scheme() { return tls() ? "https" : "http"; }
  static HttpRequest getOf(const std::string& path, uint16_t port) {
    return HttpRequest{"GET", scheme(), "127.0.0.1:" + std::to_string(port), path, "", {}, false, std::nullopt};
  }
  // A connected transport: TCP, or a TlsStream that settled on h2.
  StreamPtr transportTo(uint16_t port) {
    if (!tls()) return connectTo(port);
    std::optional<Result<StreamPtr>> got;
    tlsDialer->dial(Endpoint::fromIp("127.0.0.1", port, false), [&](Result<StreamPtr> r) { got.emplace(std::move(r)); });
    runUntil(*loop, [&] { return got.has_value(); }, 8000);
    if (!got || !got->hasValue()) {
      ADD_FAILURE() << "TLS dial: " << (got ? errorName(got->error()) : "no completion");
      return nullptr;
    }
    EXPECT_EQ(static_cast<TlsStream*>(got->value().get())->alpn(), "h2");
    return std::move(got->value());
  }
  std::shared_ptr<H2Session> sessionTo(Nghttpd& peer, H2Settings settings = {}) {
    StreamPtr t = transportTo(peer.port());
    if (!t) return nullptr;
    return H2Session::create(*loop, std::move(t), std::move(settings));
  }
  std::unique_ptr<EventLoop> loop;
  SystemResolver resolver;
  std::unique_ptr<TcpDialer> tcp;
  std::unique_ptr<TlsDialer> tlsDialer;
  static test::TempDir* dir_;
  static tlstest::Pki* pki_;
  static bool certsOk_;
};
test::TempDir* H2SessionTest::dir_ = nullptr;
tlstest::Pki* H2SessionTest::pki_ = nullptr;
bool H2SessionTest::certsOk_ = false;

INSTANTIATE_TEST_SUITE_P(Nghttpd, H2SessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Cleartext"; });

TEST_P(H2SessionTest, FiftyParallelGetsShareOneSession) {
  Nghttpd peer({}, true, key(), cert());
  ASSERT_TRUE(peer.ok());
  for (int i = 0; i < 50; ++i) peer.put("f" + std::to_string(i), std::string(1000 + i * 997, char('a' + i % 26)));
  auto session = sessionTo(peer);
  ASSERT_TRUE(session);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 50; ++i) {
    auto s = session->openStream(getOf("/f" + std::to_string(i), peer.port()));
    ASSERT_TRUE(s) << i;
    readers.push_back(std::make_unique<Reader>(std::move(s)));
  }
  EXPECT_EQ(session->openStreamCount(), 50u);
  ASSERT_TRUE(runUntil(*loop, [&] {
    for (auto& r : readers)
      if (!r->finished) return false;
    return true;
  }));
  for (int i = 0; i < 50; ++i) {
    auto& r = *readers[i];
    EXPECT_EQ(r.end, Error::Eof) << i;
    EXPECT_EQ(r.responses, 1) << i;
    EXPECT_EQ(r.stream->status(), 200) << i;
    EXPECT_EQ(r.body, std::string(1000 + i * 997, char('a' + i % 26))) << i;
    ASSERT_TRUE(r.stream->headers().find("content-length"));
    EXPECT_EQ(*r.stream->headers().find("content-length"), std::to_string(1000 + i * 997));
    EXPECT_EQ(r.stream->headers().find(":status"), nullptr);
  }
  // A GET carries no body: writing to it is a protocol error.
  EXPECT_EQ(readers[0]->stream->write("x", 1).error, Error::Proto);
  readers.clear();
  EXPECT_EQ(session->openStreamCount(), 0u);
  EXPECT_EQ(session->activeCount(), 50u);
  EXPECT_TRUE(session->isUsable());
  // nghttpd saw one connection carrying 50 streams.
  std::string log = peer.log();
  std::regex get(R"(\[id=(\d+)\] \[[^\]]*\] recv \(stream_id=\d+\) :method: GET)");
  std::set<std::string> connections;
  size_t gets = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), get), e; it != e; ++it, ++gets) connections.insert((*it)[1]);
  EXPECT_EQ(gets, 50u);
  EXPECT_EQ(connections.size(), 1u);
}

// The first SETTINGS frame and the connection WINDOW_UPDATE nghttpd received.
struct Preface {
  std::map<std::string, std::string> settings;
  std::vector<std::string> order;
  std::string windowIncrement;
};

Preface prefaceOf(const std::string& log) {
  Preface p;
  auto at = log.find("recv SETTINGS frame <length=");
  if (at == std::string::npos) return p;
  auto next = log.find("[id=", at + 1);
  std::string block = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
  std::regex entry(R"(\[SETTINGS_([A-Z_]+)\(0x0\d\):(\d+)\])");
  for (std::sregex_iterator it(block.begin(), block.end(), entry), e; it != e; ++it) {
    p.settings[(*it)[1]] = (*it)[2];
    p.order.push_back((*it)[1]);
  }
  std::smatch m;
  std::regex wu(R"(recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\s*\(window_size_increment=(\d+)\))");
  if (std::regex_search(log, m, wu)) p.windowIncrement = m[1];
  return p;
}

TEST_P(H2SessionTest, FirstSettingsAndWindowUpdateCarryTheConfiguredValues) {
  struct Case {
    const char* what;
    bool browserLike;
    std::vector<std::string> order;
    std::map<std::string, std::string> values;
    std::string increment;
  };
  std::vector<Case> cases = {
      {"browser-like",
       true,
       {"HEADER_TABLE_SIZE", "ENABLE_PUSH", "INITIAL_WINDOW_SIZE", "MAX_HEADER_LIST_SIZE"},
       {{"HEADER_TABLE_SIZE", "65536"},
        {"ENABLE_PUSH", "0"},
        {"INITIAL_WINDOW_SIZE", "6291456"},
        {"MAX_HEADER_LIST_SIZE", "262144"}},
       std::to_string(15728640 - 65535)},
      {"defaults",
       false,
       {"ENABLE_PUSH", "MAX_CONCURRENT_STREAMS", "INITIAL_WINDOW_SIZE"},
       {{"ENABLE_PUSH", "0"}, {"MAX_CONCURRENT_STREAMS", "1000"}, {"INITIAL_WINDOW_SIZE", "2097152"}},
       std::to_string(8388608 - 65535)},
  };
  for (auto& c : cases) {
    Nghttpd peer({}, true, key(), cert());
    ASSERT_TRUE(peer.ok());
    peer.put("a", "hello");
    H2Settings st;
    st.browserLike = c.browserLike;
    auto session = sessionTo(peer, st);
    ASSERT_TRUE(session);
    Reader r(session->openStream(getOf("/a", peer.port())));
    ASSERT_TRUE(runUntil(*loop, [&] { return r.finished; }));
    EXPECT_EQ(r.body, "hello");
    Preface p = prefaceOf(peer.log());
    EXPECT_EQ(p.order, c.order) << c.what;
    EXPECT_EQ(p.settings, c.values) << c.what;
    EXPECT_EQ(p.windowIncrement, c.increment) << c.what;
    EXPECT_TRUE(session->peerSettingsReceived);
    EXPECT_EQ(session->peerMaxConcurrentStreams(), 100u);  // nghttpd's default
  }
}

TEST_P(H2SessionTest, SilentPeerEndsTheSessionWithTimeoutAtThePingDeadline) {
  Nghttpd peer({}, false, key(), cert());
  ASSERT_TRUE(peer.ok());
  peer.put("a", "hello");
  H2Settings st;
  st.pingIntervalMs = 200;
  st.pingTimeoutMs = 400;
  auto session = sessionTo(peer, st);
  ASSERT_TRUE(session);
  {
    Reader first(session->openStream(getOf("/a", peer.port())));
    ASSERT_TRUE(runUntil(*loop, [&] { return first.finished; }));
  }
  // Answered PINGs keep an idle session alive.
  ASSERT_FALSE(runUntil(*loop, [&] { return !session->isUsable(); }, 700));
  peer.pause();
  // A stream that is waiting when the peer goes silent reports the same end.
  Reader waiting(session->openStream(getOf("/a", peer.port())));
  uint64_t start = monotonicMs();
  ASSERT_TRUE(runUntil(*loop, [&] { return !session->isUsable(); }, 3000));
  uint64_t took = monotonicMs() - start;
  EXPECT_GE(took, 350u);
  EXPECT_LE(took, 1500u);
  ASSERT_TRUE(runUntil(*loop, [&] { return waiting.finished; }, 500));
  EXPECT_EQ(waiting.end, Error::Timeout);
  EXPECT_EQ(waiting.stream->error(), Error::Timeout);
  EXPECT_EQ(session->openStream(getOf("/a", peer.port())), nullptr);
}

TEST_P(H2SessionTest, TenMegabyteUploadNeverQueuesMoreThanTheStreamLimit) {
  Nghttpd peer({"--echo-upload"}, false, key(), cert());
  ASSERT_TRUE(peer.ok());
  peer.put("up", "");
  auto session = sessionTo(peer);
  ASSERT_TRUE(session);
  const size_t total = 10 * 1024 * 1024;
  std::string data(total, '\0');
  for (size_t i = 0; i < total; ++i) data[i] = char((i * 131 + i / 7919) & 0xff);
  HttpRequest req{"POST", scheme(), "127.0.0.1", "/up", "", {}, true, total};
  auto stream = session->openStream(req);
  ASSERT_TRUE(stream);
  H2Stream* s = stream.get();
  size_t sent = 0, maxQueued = 0;
  std::string echoed;
  bool ended = false, againSeen = false;
  Error end = Error::Ok;
  auto pump = [&](uint32_t ev) {
    while ((ev & Event::Writable) && sent < total) {
      IoResult w = s->write(data.data() + sent, std::min<size_t>(total - sent, 1 << 20));
      maxQueued = std::max(maxQueued, s->queuedBytes());
      if (w.error == Error::Again) {
        againSeen = true;
        break;
      }
      ASSERT_EQ(w.error, Error::Ok);
      sent += w.bytes;
      if (sent == total) s->shutdownWrite();
    }
    char buf[65536];
    while (!ended) {
      IoResult r = s->read(buf, sizeof buf);
      if (r.error == Error::Again) break;
      if (r.error != Error::Ok) {
        ended = true;
        end = r.error;
        break;
      }
      echoed.append(buf, r.bytes);
    }
  };
  s->setReadyCallback(pump);
  s->setInterest(Event::Readable | Event::Writable);
  pump(Event::Writable);
  ASSERT_TRUE(runUntil(*loop, [&] { return ended; }, 30000));
  EXPECT_EQ(end, Error::Eof);
  EXPECT_EQ(sent, total);
  EXPECT_TRUE(againSeen);
  EXPECT_LE(maxQueued, H2Stream::kMaxQueued);
  EXPECT_EQ(s->status(), 200);
  EXPECT_TRUE(echoed == data) << "echoed " << echoed.size() << " bytes";
}

TEST_P(H2SessionTest, DrainLetsOpenStreamsFinishThenCloses) {
  const std::string big(4 * 1024 * 1024, 'z');
  // nghttpd closes at once when its last stream ends after our GOAWAY, without
  // lingering: over TLS the WINDOW_UPDATE we send for the last DATA frames
  // then meets a closed socket, and the reset drops what was still in flight
  // to us. nginx lingers as servers should, so the TLS case drains against it.
  std::unique_ptr<Nghttpd> h2d;
  std::unique_ptr<test::NginxPeer> ngx;
  uint16_t port = 0;
  if (!tls()) {
    h2d = std::make_unique<Nghttpd>(std::vector<std::string>{}, true, key(), cert());
    ASSERT_TRUE(h2d->ok());
    h2d->put("big", big);
    port = h2d->port();
  } else {
    if (!test::haveTool("nginx")) GTEST_SKIP() << "nginx not installed";
    std::string www = dir_->file("drain-www");
    std::filesystem::create_directories(www);
    std::ofstream(www + "/big", std::ios::binary) << big;
    port = test::freeLoopbackPort();
    std::string conf = "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
                       "    ssl_certificate " + cert() + ";\n    ssl_certificate_key " + key() + ";\n" +
                       "    root " + www + ";\n  }\n";
    ngx = std::make_unique<test::NginxPeer>(dir_->file("drain-nginx"), conf);
    ASSERT_TRUE(ngx->start({port})) << ngx->errorLog();
  }
  H2Settings st;
  // Small windows keep most of the body in flight when drain is called.
  st.streamWindow = 65535;
  st.connectionWindow = 0;
  StreamPtr t = transportTo(port);
  ASSERT_TRUE(t);
  auto session = H2Session::create(*loop, std::move(t), st);
  Reader r(session->openStream(getOf("/big", port)));
  ASSERT_TRUE(runUntil(*loop, [&] { return r.responses == 1; }));
  ASSERT_LT(r.body.size(), big.size() / 2);
  session->drain();
  EXPECT_TRUE(session->isDraining());
  EXPECT_TRUE(session->isUsable());
  EXPECT_EQ(session->openStream(getOf("/big", port)), nullptr);
  ASSERT_TRUE(runUntil(*loop, [&] { return r.finished; }, 10000));
  EXPECT_EQ(r.end, Error::Eof);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
  // Once the last stream is gone the connection closes.
  r.stream.reset();
  EXPECT_FALSE(session->isUsable());
  if (h2d) {
    EXPECT_NE(h2d->log().find("recv GOAWAY frame"), std::string::npos);
    EXPECT_NE(h2d->log().find("error_code=NO_ERROR"), std::string::npos);
  }
}

TEST_P(H2SessionTest, ConnectionEndingMidBodyIsNotAnEndOfBody) {
  Nghttpd peer({}, false, key(), cert());
  ASSERT_TRUE(peer.ok());
  peer.put("big", std::string(4 * 1024 * 1024, 'z'));
  H2Settings st;
  st.streamWindow = 65535;
  st.connectionWindow = 0;
  auto session = sessionTo(peer, st);
  ASSERT_TRUE(session);
  Reader r(session->openStream(getOf("/big", peer.port())));
  ASSERT_TRUE(runUntil(*loop, [&] { return r.responses == 1; }));
  ASSERT_LT(r.body.size(), 4u * 1024 * 1024);
  session->killAll(Error::Closed);
  ASSERT_TRUE(runUntil(*loop, [&] { return r.finished; }));
  EXPECT_EQ(r.end, Error::Closed);
}

TEST_P(H2SessionTest, DrainOrIdleWithoutStreamsClosesAtOnce) {
  Nghttpd peer({}, false, key(), cert());
  ASSERT_TRUE(peer.ok());
  auto drained = sessionTo(peer);
  ASSERT_TRUE(drained);
  drained->drain();
  EXPECT_FALSE(drained->isUsable());

  H2Settings st;
  st.pingIntervalMs = 0;
  st.idleCloseMs = 150;
  auto idle = sessionTo(peer, st);
  ASSERT_TRUE(idle);
  uint64_t start = monotonicMs();
  ASSERT_TRUE(runUntil(*loop, [&] { return !idle->isUsable(); }, 2000));
  EXPECT_GE(monotonicMs() - start, 140u);
}

TEST_P(H2SessionTest, PeerSettingsCallbackRunsOnceFromTheLoop) {
  Nghttpd peer({}, false, key(), cert());
  ASSERT_TRUE(peer.ok());
  auto session = sessionTo(peer);
  ASSERT_TRUE(session);
  int calls = 0;
  session->onPeerSettings = [&] { ++calls; };
  ASSERT_TRUE(runUntil(*loop, [&] { return calls > 0; }));
  runUntil(*loop, [] { return false; }, 50);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(session->peerAllowsExtendedConnect());
  HttpRequest udp{"CONNECT", scheme(), "127.0.0.1", "/masque", "connect-udp", {}, true, std::nullopt};
  EXPECT_EQ(session->openStream(udp), nullptr);

  // Destroyed before the peer's SETTINGS: never called.
  int late = 0;
  {
    auto gone = sessionTo(peer);
    gone->onPeerSettings = [&] { ++late; };
  }
  runUntil(*loop, [] { return false; }, 100);
  EXPECT_EQ(late, 0);
}

// Cleartext only: the bytes on the wire do not depend on TLS.
TEST(H2SessionHttp1Peer, EndsWithProto) {
  auto loop = createEventLoop();
  uint16_t port = 0;
  int l = testing::listenLoopback(port);
  std::thread server([l] {
    int c = ::accept(l, nullptr, nullptr);
    char buf[1024];
    (void)!::recv(c, buf, sizeof buf, 0);
    testing::sendAll(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(c);
  });
  auto session = H2Session::create(*loop, connectTo(port), {});
  ASSERT_TRUE(session);
  Reader r(session->openStream(HttpRequest{"GET", "http", "127.0.0.1", "/", "", {}, false, std::nullopt}));
  ASSERT_TRUE(runUntil(*loop, [&] { return !session->isUsable(); }));
  server.join();
  ::close(l);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.end, Error::Proto);
}

// A peer that answers stream 1 with a whole response and nothing more (no
// RST_STREAM, as nghttpd sends once it has answered): the request side of
// stream 1 stays open, and stream 3 gets no answer.
void answerFirstStreamOnly(int fd) {
  std::string preface = testing::recvN(fd, 24);
  auto frame = [fd](uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()), char(type),
                  char(flags), char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
    testing::sendAll(fd, f + payload);
  };
  frame(4, 0, 0, "");  // SETTINGS
  while (true) {
    std::string head = testing::recvN(fd, 9);
    if (head.size() < 9) return;
    size_t len = size_t(uint8_t(head[0])) << 16 | size_t(uint8_t(head[1])) << 8 | uint8_t(head[2]);
    uint8_t type = uint8_t(head[3]), flags = uint8_t(head[4]);
    uint32_t stream = uint32_t(uint8_t(head[5]) & 0x7f) << 24 | uint32_t(uint8_t(head[6])) << 16 |
                      uint32_t(uint8_t(head[7])) << 8 | uint8_t(head[8]);
    if (len > 0 && testing::recvN(fd, len).size() < len) return;
    if (type == 4 && !(flags & 1)) frame(4, 1, 0, "");  // SETTINGS ACK
    if (type == 1 && stream == 1) {
      frame(1, 4, 1, "\x88");      // HEADERS, END_HEADERS, :status 200
      frame(0, 1, 1, "hello");     // DATA, END_STREAM
    }
  }
}

// Streams still open when the session dies: one whose response had ended
// reads its end, one without a response reads Closed (a body cut off
// mid-way: ConnectionEndingMidBodyIsNotAnEndOfBody).
TEST(H2SessionRawPeer, KillAllReportsClosedBeforeAResponseAndEofAfterOne) {
  auto loop = createEventLoop();
  uint16_t port = 0;
  int l = testing::listenLoopback(port);
  std::thread server([l] {
    int c = ::accept(l, nullptr, nullptr);
    answerFirstStreamOnly(c);
    ::close(c);
  });
  auto session = H2Session::create(*loop, connectTo(port), {});
  ASSERT_TRUE(session);
  HttpRequest post{"POST", "http", "127.0.0.1", "/", "", {}, true, std::nullopt};  // body never ended
  Reader answered(session->openStream(post));
  ASSERT_TRUE(runUntil(*loop, [&] { return answered.body == "hello"; }));
  Reader unanswered(session->openStream(HttpRequest{"GET", "http", "127.0.0.1", "/", "", {}, false, std::nullopt}));
  runUntil(*loop, [] { return false; }, 100);
  ASSERT_FALSE(answered.finished) << errorName(answered.end);
  ASSERT_FALSE(unanswered.finished) << errorName(unanswered.end);
  session->killAll(Error::Closed);
  EXPECT_EQ(unanswered.end, Error::Closed);
  EXPECT_EQ(answered.end, Error::Eof);
  EXPECT_EQ(answered.body, "hello");
  runUntil(*loop, [] { return false; }, 50);  // the transport goes, the peer sees the end
  server.join();
  ::close(l);
}

// A peer that answers stream 1 with 200 and `body` in one write, without
// END_STREAM, and keeps the connection until the client leaves.
void answerWithBody(int fd, const std::string& body) {
  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()), char(type),
                  char(flags), char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
    return f + payload;
  };
  if (testing::recvN(fd, 24).size() < 24) return;
  testing::sendAll(fd, frame(4, 0, 0, ""));
  while (true) {
    std::string head = testing::recvN(fd, 9);
    if (head.size() < 9) return;
    size_t len = size_t(uint8_t(head[0])) << 16 | size_t(uint8_t(head[1])) << 8 | uint8_t(head[2]);
    uint8_t type = uint8_t(head[3]), flags = uint8_t(head[4]);
    if (len > 0 && testing::recvN(fd, len).size() < len) return;
    if (type == 4 && !(flags & 1)) testing::sendAll(fd, frame(4, 1, 0, ""));
    if (type != 1) continue;
    std::string out = frame(1, 4, 1, "\x88");  // :status 200
    for (size_t i = 0; i < body.size(); i += 10000) out += frame(0, 0, 1, body.substr(i, 10000));
    testing::sendAll(fd, out);
  }
}

// Its writes fail once told to, as a connection the peer has reset.
struct BreakableStream final : WrappedStream {
  using WrappedStream::WrappedStream;
  IoResult write(const void* data, size_t len) override {
    return broken ? IoResult::fail(Error::Io) : WrappedStream::write(data, len);
  }
  bool broken = false;
};

// A read whose window update finds the connection broken ends the session,
// but its reader hears of it only after that read: told from inside it, a
// reader reading into one buffer (as the relay does) overwrote the bytes the
// read was handing it, and they were lost.
TEST(H2SessionRawPeer, AFailureFoundByAReadReachesTheReaderAfterThatRead) {
  auto loop = createEventLoop();
  uint16_t port = 0;
  int l = testing::listenLoopback(port);
  std::string body;
  for (int i = 0; i < 60000; ++i) body += char('a' + i % 26);
  std::thread server([l, &body] {
    int c = ::accept(l, nullptr, nullptr);
    answerWithBody(c, body);
    ::close(c);
  });
  auto transport = std::make_unique<BreakableStream>(connectTo(port));
  BreakableStream* wire = transport.get();
  H2Settings settings;
  settings.streamWindow = 65535;  // a window update after 32 KiB read
  settings.connectionWindow = 65535;
  auto session = H2Session::create(*loop, std::move(transport), settings);
  ASSERT_TRUE(session);
  std::unique_ptr<H2Stream> stream =
      session->openStream(HttpRequest{"CONNECT", "https", "target.test:80", "/", "", {}, true, std::nullopt});
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runUntil(*loop, [&] { return stream->unreadBytes() == body.size(); }));
  wire->broken = true;
  std::vector<char> buf(16384);
  std::string got;
  Error end = Error::Ok;
  int depth = 0, deepest = 0;
  auto drain = [&] {
    deepest = std::max(deepest, ++depth);
    while (end == Error::Ok) {
      IoResult r = stream->read(buf.data(), buf.size());
      if (r.error == Error::Again) break;
      if (!r.isOk()) end = r.error;
      got.append(buf.data(), r.bytes);
    }
    --depth;
  };
  stream->setReadyCallback([&](uint32_t) { drain(); });
  stream->setInterest(Event::Readable);
  drain();
  runUntil(*loop, [&] { return end != Error::Ok; });
  EXPECT_EQ(deepest, 1) << "the reader was called from inside its own read";
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  EXPECT_EQ(end, Error::Io);
  stream.reset();
  session.reset();
  runUntil(*loop, [] { return false; }, 50);
  server.join();
  ::close(l);
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

TEST_P(H2SessionTest, InterimResponseAndTrailersDoNotReachTheHead) {
  Nghttpd peer({"--trailer", "x-trailer: t"}, false, key(), cert());
  ASSERT_TRUE(peer.ok());
  peer.put("a", "hello");
  auto session = sessionTo(peer);
  ASSERT_TRUE(session);
  // nghttpd answers "expect: 100-continue" with a 100 head before the 200.
  HttpRequest post{"POST", scheme(), "127.0.0.1", "/a", "", {}, true, 4};
  post.headers.add("expect", "100-continue");
  post.headers.add("x-request", "r");
  Reader r(session->openStream(post));
  ASSERT_EQ(r.stream->write("body", 4).bytes, 4u);
  EXPECT_EQ(r.stream->shutdownWrite(), Error::Ok);
  ASSERT_TRUE(runUntil(*loop, [&] { return r.finished; }));
  EXPECT_EQ(r.end, Error::Eof);
  EXPECT_EQ(r.responses, 1);
  EXPECT_EQ(r.stream->status(), 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.stream->headers().find("x-trailer"), nullptr);
  EXPECT_TRUE(r.stream->headers().find("server"));
}

TEST_P(H2SessionTest, StreamRefusedByThePeerReadsProto) {
  Nghttpd peer({"-m", "1"}, false, key(), cert());
  ASSERT_TRUE(peer.ok());
  peer.put("a", std::string(100000, 'a'));
  // All five go out before we read anything, so before we acknowledge
  // nghttpd's SETTINGS; and the first cannot end before we read, its body
  // being larger than its window. nghttpd refuses the four beyond its limit.
  H2Settings st;
  st.streamWindow = 16384;
  auto session = sessionTo(peer, st);
  ASSERT_TRUE(session);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 5; ++i) readers.push_back(std::make_unique<Reader>(session->openStream(getOf("/a", peer.port()))));
  ASSERT_TRUE(runUntil(*loop, [&] {
    for (auto& r : readers)
      if (!r->finished) return false;
    return true;
  }));
  int refused = 0;
  for (auto& r : readers) {
    if (r->end == Error::Proto) {
      ++refused;
      EXPECT_FALSE(r->stream->hasResponse());
    } else {
      EXPECT_EQ(r->end, Error::Eof);
      EXPECT_EQ(r->body.size(), 100000u);
    }
  }
  EXPECT_EQ(readers[0]->end, Error::Eof);
  EXPECT_EQ(refused, 4);
  EXPECT_TRUE(session->isUsable());
}

TEST_P(H2SessionTest, ReusingASilentSessionProbesWithTheShorterDeadline) {
  Nghttpd peer({}, false, key(), cert());
  ASSERT_TRUE(peer.ok());
  peer.put("a", "hello");
  H2Settings st;
  st.pingIntervalMs = 20000;
  st.pingTimeoutMs = 20000;
  st.reuseProbeIdleMs = 100;
  st.reuseProbeDeadlineMs = 300;
  auto session = sessionTo(peer, st);
  ASSERT_TRUE(session);
  {
    Reader warm(session->openStream(getOf("/a", peer.port())));
    ASSERT_TRUE(runUntil(*loop, [&] { return warm.finished; }));
  }
  // Silence below the probe threshold sends no probe; an answered probe keeps the session.
  runUntil(*loop, [] { return false; }, 150);
  {
    Reader answered(session->openStream(getOf("/a", peer.port())));
    ASSERT_TRUE(runUntil(*loop, [&] { return answered.finished; }));
    EXPECT_EQ(answered.body, "hello");
  }
  runUntil(*loop, [] { return false; }, 400);
  EXPECT_TRUE(session->isUsable());
  runUntil(*loop, [] { return false; }, 150);
  peer.pause();
  uint64_t start = monotonicMs();
  Reader lost(session->openStream(getOf("/a", peer.port())));
  ASSERT_TRUE(runUntil(*loop, [&] { return !session->isUsable(); }, 3000));
  EXPECT_LT(monotonicMs() - start, 1500u);
  EXPECT_TRUE(lost.finished);
  EXPECT_EQ(lost.end, Error::Timeout);
}

TEST_P(H2SessionTest, PaddingGoesOnlyOnTheFirstDataFramesOfAStream) {
  Nghttpd peer({"--echo-upload"}, true, key(), cert());
  ASSERT_TRUE(peer.ok());
  peer.put("up", "");
  H2Settings st;
  st.paddedFrames = 2;
  auto session = sessionTo(peer, st);
  ASSERT_TRUE(session);
  HttpRequest post{"POST", scheme(), "127.0.0.1", "/up", "", {}, true, 6000};
  Reader r(session->openStream(post));
  // Six small writes, each its own DATA frame.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(r.stream->write(std::string(1000, char('0' + i)).data(), 1000).bytes, 1000u);
    runUntil(*loop, [] { return false; }, 20);
  }
  r.stream->shutdownWrite();
  ASSERT_TRUE(runUntil(*loop, [&] { return r.finished; }));
  EXPECT_EQ(r.body.size(), 6000u);
  std::string log = peer.log();
  std::regex data(R"(recv DATA frame <length=(\d+), flags=0x([0-9a-f]+), stream_id=1>)");
  std::vector<bool> padded;
  for (std::sregex_iterator it(log.begin(), log.end(), data), e; it != e; ++it)
    padded.push_back(std::stoi((*it)[2], nullptr, 16) & 0x08);
  ASSERT_GE(padded.size(), 3u);
  int count = 0;
  for (size_t i = 0; i < padded.size(); ++i) {
    if (i >= 2) {
      EXPECT_FALSE(padded[i]) << "frame " << i;
    }
    count += padded[i];
  }
  EXPECT_GE(count, 1);  // a random pad of 0 leaves a frame as it is
}

}  // namespace
}  // namespace quor
