// XhttpStream over scripted transports: the requests of each mode, the
// download's response checks, and the packet-up upload (cutting, spacing,
// sequence numbers in flight, POST answers, connection switches).
#include "transport/xhttp/xhttp_stream.h"

#include <gtest/gtest.h>

#include "support/hanging_dialer.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "transport/xhttp/fake_http_transport.h"

namespace quor {
namespace {

using testing::FakeRecord;
using testing::FakeTransport;
using testing::runUntil;

struct Session {
  explicit Session(XhttpOptions o) : loop(createEventLoop()), dialer(*loop, under, o) {
    dialer.http3Connect = [this](const Endpoint&, XhttpDialer::TransportCallback done) {
      auto t = std::make_shared<FakeTransport>();
      t->refuse = refuseNew > 0;
      if (refuseNew > 0) --refuseNew;
      transports.push_back(t);
      done(t);
    };
    dialer.dial(Endpoint::fromHost("node.test", 443), [this](Result<StreamPtr> r) {
      if (r) stream.reset(static_cast<XhttpStream*>(r.take().release()));
    });
    if (stream) {
      stream->setReadyCallback([this](uint32_t ev) { events.push_back(ev); });
    }
  }
  FakeTransport& t(size_t i = 0) { return *transports.at(i); }
  FakeRecord& rec(size_t i, size_t conn = 0) { return *t(conn).records.at(i); }
  std::vector<std::shared_ptr<FakeRecord>> posts(size_t conn = 0) {
    std::vector<std::shared_ptr<FakeRecord>> out;
    for (auto& r : t(conn).records)
      if (r->req.method == "POST") out.push_back(r);
    return out;
  }

  std::unique_ptr<EventLoop> loop;
  test::HangingDialer under;
  std::vector<std::shared_ptr<FakeTransport>> transports;
  XhttpDialer dialer;
  std::unique_ptr<XhttpStream> stream;
  std::vector<uint32_t> events;
  int refuseNew = 0;  // so many new connections refuse every request
};

XhttpOptions packetUp(const char* maxPost = "1000000", const char* interval = "30") {
  XhttpOptions o;
  o.mode = XhttpMode::PacketUp;
  EXPECT_TRUE(parseUintRange(maxPost, o.maxEachPost));
  EXPECT_TRUE(parseUintRange(interval, o.minPostIntervalMs));
  return o;
}

size_t paddingOf(const std::string& referer) {
  size_t at = referer.find("?x_padding=");
  if (at == std::string::npos) return std::string::npos;
  std::string pad = referer.substr(at + 11);
  return pad.find_first_not_of('X') == std::string::npos ? pad.size() : std::string::npos;
}

TEST(XhttpStreamRequests, ShapesOfEachMode) {
  XhttpOptions o = packetUp();
  o.path = "/p?x=1";
  o.headers = {{"x-a", "1"}, {"user-agent", "custom"}, {"x-b", "2"}};
  Session pu(o);
  ASSERT_TRUE(pu.stream);
  const std::string sid = pu.stream->sessionId();
  ASSERT_EQ(sid.size(), 36u);
  auto& get = pu.rec(0);
  EXPECT_EQ(get.req.method, "GET");
  EXPECT_EQ(get.req.path, "/p/" + sid + "?x=1");
  EXPECT_EQ(get.req.scheme, "https");
  EXPECT_EQ(get.req.authority, "node.test");
  EXPECT_FALSE(get.req.hasBody);
  std::vector<std::string> names;
  for (auto& [n, v] : get.req.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"referer", "accept", "accept-language", "x-a", "user-agent", "x-b"}));
  const std::string& referer = *get.header("referer");
  EXPECT_EQ(referer.rfind("https://node.test/p/" + sid + "?x=1?x_padding=", 0), 0u) << referer;
  size_t pad = paddingOf(referer);
  EXPECT_GE(pad, 100u);
  EXPECT_LE(pad, 1000u);
  EXPECT_EQ(*get.header("user-agent"), "custom");

  struct Case {
    const char* what;
    XhttpMode mode;
    bool noGrpc;
    bool tls;
    std::vector<std::pair<std::string, std::string>> want;  // method, path ("SID" for the session id)
    const char* contentType;
  } cases[] = {
      {"stream-one", XhttpMode::StreamOne, false, true, {{"POST", "/up/"}}, "application/grpc"},
      {"stream-one without gRPC header", XhttpMode::StreamOne, true, false, {{"POST", "/up/"}}, nullptr},
      {"stream-up", XhttpMode::StreamUp, false, true, {{"GET", "/up/SID"}, {"POST", "/up/SID"}}, "application/grpc"},
  };
  for (auto& c : cases) {
    XhttpOptions so;
    so.mode = c.mode;
    so.path = "up";
    so.noGrpcHeader = c.noGrpc;
    so.tls = c.tls;
    so.padding = {0, 0};
    Session s(so);
    ASSERT_TRUE(s.stream) << c.what;
    ASSERT_EQ(s.t().records.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto& r = s.rec(i);
      std::string path = c.want[i].second;
      if (auto at = path.find("SID"); at != std::string::npos) path.replace(at, 3, s.stream->sessionId());
      EXPECT_EQ(r.req.method, c.want[i].first) << c.what;
      EXPECT_EQ(r.req.path, path) << c.what;
      EXPECT_EQ(*r.header("referer"), std::string(c.tls ? "https" : "http") + "://node.test" + path + "?x_padding=")
          << c.what;
      EXPECT_EQ(*r.header("user-agent"), chromeUserAgent("155")) << c.what;
      const std::string* ct = r.header("content-type");
      if (r.req.method == "POST" && c.contentType) {
        ASSERT_NE(ct, nullptr) << c.what;
        EXPECT_EQ(*ct, c.contentType) << c.what;
      } else {
        EXPECT_EQ(ct, nullptr) << c.what;
      }
    }
    EXPECT_EQ(s.stream->sessionId().empty(), c.mode == XhttpMode::StreamOne) << c.what;
  }
}

TEST(XhttpStreamDownload, WaitsForTheHeadThenReadsAndFailsOnABadStatus) {
  Session s(packetUp());
  ASSERT_TRUE(s.stream);
  s.stream->setInterest(Event::Readable);
  char buf[64];
  EXPECT_EQ(s.stream->read(buf, sizeof buf).error, Error::Again);
  auto& get = s.rec(0);
  get.respond(200);
  EXPECT_TRUE(s.events.empty()) << "the readable notification comes from a posted task";
  ASSERT_TRUE(runUntil(*s.loop, [&] { return !s.events.empty(); }));
  EXPECT_EQ(s.events[0], Event::Readable);
  get.feed("hello");
  IoResult r = s.stream->read(buf, sizeof buf);
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(std::string(buf, r.bytes), "hello");
  get.finish();
  EXPECT_EQ(s.stream->read(buf, sizeof buf).error, Error::Eof);

  struct Case {
    int32_t status;
    const char* text;
  } cases[] = {
      {404, "download response 404: path / host mismatch with server"},
      {400, "download response 400: padding or mode rejected by server"},
      {413, "download response 413: request body exceeds server limit"},
      {502, "download response 502: rejected by server"},
  };
  for (auto& c : cases) {
    test::LogCapture logs;
    XhttpOptions o = packetUp();
    o.path = "/secret-path";
    Session bad(o);
    bad.rec(0).respond(c.status);
    EXPECT_TRUE(bad.stream->failed());
    EXPECT_EQ(bad.stream->read(buf, sizeof buf).error, Error::Proto) << c.status;
    EXPECT_EQ(bad.stream->write("x", 1).error, Error::Proto);
    ASSERT_FALSE(bad.events.empty());
    EXPECT_EQ(bad.events.back(), Event::Readable | Event::Writable);
    EXPECT_TRUE(logs.has(std::string("[xhttp] ") + c.text + "（mode=packet-up path=/*** host=node.test）"))
        << c.status;
    EXPECT_FALSE(logs.has("secret-path"));
  }

  // Closed before any head.
  Session early(packetUp());
  early.rec(0).breakOff(Error::Eof);
  EXPECT_EQ(early.stream->read(buf, sizeof buf).error, Error::Eof);
  Session early2(packetUp());
  early2.rec(0).closed = true;
  early2.rec(0).ready(Event::Readable);
  EXPECT_EQ(early2.stream->read(buf, sizeof buf).error, Error::Proto);
}

TEST(XhttpStreamUpload, StreamModesForwardWritesAndShutdownOnce) {
  for (XhttpMode m : {XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    XhttpOptions o;
    o.mode = m;
    Session s(o);
    ASSERT_TRUE(s.stream);
    auto& up = s.rec(m == XhttpMode::StreamUp ? 1 : 0);
    EXPECT_EQ(s.stream->write("abc", 3).bytes, 3u);
    EXPECT_EQ(s.stream->shutdownWrite(), Error::Ok);
    EXPECT_EQ(s.stream->shutdownWrite(), Error::Ok);
    EXPECT_EQ(up.body, "abc");
    EXPECT_TRUE(up.bodyEnded);
    EXPECT_EQ(s.stream->write("d", 1).error, Error::Closed);
    if (m == XhttpMode::StreamUp) {
      up.respond(403);
      EXPECT_TRUE(s.stream->failed());
    }
  }
}

TEST(XhttpStreamUpload, SplitLegStartRefusesADrainingConnection) {
  for (int which = 0; which < 2; ++which) {
    XhttpOptions o;
    o.mode = XhttpMode::StreamUp;
    auto loop = createEventLoop();
    auto up = std::make_shared<XhttpConn>();
    auto down = std::make_shared<XhttpConn>();
    auto tu = std::make_shared<FakeTransport>();
    auto td = std::make_shared<FakeTransport>();
    up->transport = tu;
    down->transport = td;
    (which == 0 ? tu : td)->draining = true;
    XhttpStream s(*loop, nullptr, up, o, "up.test", std::make_pair(XhttpOptions{}, std::string("down.test")), down);
    EXPECT_TRUE(s.split());
    EXPECT_FALSE(s.start()) << which;
    EXPECT_EQ(up->activeStreams + down->activeStreams, 0u);
  }
}

TEST(XhttpPacketUp, CutsSpacesAndNumbersThePosts) {
  Session s(packetUp());
  ASSERT_TRUE(s.stream);
  s.stream->setInterest(Event::Readable | Event::Writable);
  const std::string data(2500000, 'd');
  size_t off = 0;
  std::vector<uint64_t> taken;
  ASSERT_TRUE(runUntil(
      *s.loop,
      [&] {
        while (off < data.size()) {
          IoResult r = s.stream->write(data.data() + off, data.size() - off);
          if (r.error != Error::Ok) break;
          taken.push_back(r.bytes);
          off += r.bytes;
        }
        for (auto& p : s.posts())
          if (!p->hasResponse && p->bodyEnded) {
            p->respond(200);
            p->finish();
          }
        return off == data.size() && s.posts().size() == 3 && s.posts().back()->bodyEnded;
      },
      5000));
  for (uint64_t n : taken) EXPECT_LE(n, 1000000u);
  auto posts = s.posts();
  std::string all;
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i]->req.path, "/" + s.stream->sessionId() + "/" + std::to_string(i));
    EXPECT_EQ(posts[i]->req.contentLength, posts[i]->body.size());
    EXPECT_EQ(posts[i]->header("content-type"), nullptr);
    all += posts[i]->body;
    if (i > 0) {
      EXPECT_GE(posts[i]->atMs - posts[i - 1]->atMs, 29u) << i;
    }
  }
  EXPECT_EQ(all, data);
  EXPECT_EQ(posts[0]->body.size(), 1000000u);
}

TEST(XhttpPacketUp, SixteenSequenceNumbersInFlightAtMost) {
  Session s(packetUp("10", "0"));
  ASSERT_TRUE(s.stream);
  s.stream->setInterest(Event::Readable | Event::Writable);
  std::string chunk(10, 'c');
  for (int i = 0; i < 16; ++i) ASSERT_EQ(s.stream->write(chunk.data(), chunk.size()).bytes, 10u) << i;
  EXPECT_EQ(s.posts().size(), 16u);
  // The 17th waits in the buffer; the one after that finds it full.
  EXPECT_EQ(s.stream->write(chunk.data(), chunk.size()).bytes, 10u);
  EXPECT_EQ(s.stream->write(chunk.data(), chunk.size()).error, Error::Again);
  EXPECT_EQ(s.posts().size(), 16u);
  s.events.clear();
  // The oldest answers but stays open: still 16 in flight.
  s.posts()[0]->respond(200);
  s.posts()[0]->ready(Event::Readable);
  EXPECT_EQ(s.posts().size(), 16u);
  s.posts()[0]->finish();
  ASSERT_EQ(s.posts().size(), 17u);
  EXPECT_EQ(s.posts()[16]->req.path, "/" + s.stream->sessionId() + "/16");
  EXPECT_EQ(s.posts()[16]->body, chunk);
  // Still 16 in flight: no writable notification, but the buffer has room.
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(s.stream->write(chunk.data(), chunk.size()).bytes, 10u);
  s.posts()[1]->respond(200);
  s.posts()[1]->finish();
  ASSERT_EQ(s.posts().size(), 18u);
  EXPECT_TRUE(s.events.empty());
  s.posts()[2]->respond(200);
  s.posts()[2]->finish();  // 15 in flight and an empty buffer
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back(), Event::Writable);
}

TEST(XhttpPacketUp, FailuresOfPosts) {
  char buf[8];
  {
    test::LogCapture logs;
    Session s(packetUp("10", "0"));
    std::string chunk(10, 'c');
    for (int i = 0; i < 4; ++i) s.stream->write(chunk.data(), chunk.size());
    ASSERT_EQ(s.posts().size(), 4u);
    for (int i = 0; i < 3; ++i) s.posts()[i]->respond(200);
    s.posts()[3]->respond(413);
    EXPECT_TRUE(s.stream->failed());
    EXPECT_EQ(s.stream->read(buf, sizeof buf).error, Error::Proto);
    EXPECT_TRUE(logs.has("[xhttp] packet-up POST seq=3 response 413（mode=packet-up"));
  }
  {
    test::LogCapture logs;
    Session s(packetUp("10", "0"));
    s.stream->write("0123456789", 10);
    // Closed with an error and no response, found by the next write.
    s.posts()[0]->closed = true;
    s.posts()[0]->error = Error::Io;
    s.stream->write("x", 1);
    EXPECT_EQ(s.stream->error(), Error::Io);
    EXPECT_TRUE(logs.has("packet-up POST received no response"));
  }
  {
    test::LogCapture logs;
    Session s(packetUp("10", "0"));
    s.stream->write("0123456789", 10);
    s.posts()[0]->breakOff(Error::Timeout);  // read while the answer is read
    EXPECT_EQ(s.stream->error(), Error::Timeout);
    EXPECT_TRUE(logs.has("packet-up POST stream ended abnormally"));
  }
}

TEST(XhttpPacketUp, ShutdownSendsTheRestAtOnce) {
  Session s(packetUp("1000000", "10000"));
  s.stream->write("first", 5);
  ASSERT_EQ(s.posts().size(), 1u);
  s.stream->write("0123456789", 10);
  EXPECT_EQ(s.posts().size(), 1u) << "waits for the interval";
  EXPECT_EQ(s.stream->shutdownWrite(), Error::Ok);
  ASSERT_EQ(s.posts().size(), 2u);
  EXPECT_EQ(s.posts()[1]->body, "0123456789");
  EXPECT_TRUE(s.posts()[1]->bodyEnded);

  // A POST body still being written: the rest follows once it is complete.
  Session w(packetUp("1000000", "0"));
  w.t().defaultWriteRoom = 2;
  w.stream->write("abc", 3);
  w.stream->write("xyz", 3);
  EXPECT_EQ(w.stream->shutdownWrite(), Error::Ok);
  ASSERT_EQ(w.posts().size(), 1u);
  EXPECT_EQ(w.posts()[0]->body, "ab");
  w.t().defaultWriteRoom = UINT64_MAX;
  w.posts()[0]->room(UINT64_MAX);
  ASSERT_EQ(w.posts().size(), 2u);
  EXPECT_EQ(w.posts()[0]->body, "abc");
  EXPECT_TRUE(w.posts()[0]->bodyEnded);
  EXPECT_EQ(w.posts()[1]->body, "xyz");
  EXPECT_TRUE(w.posts()[1]->bodyEnded);
}

TEST(XhttpPacketUp, ARefusedRequestKeepsTheBytesForTheNextConnection) {
  test::LogCapture logs;
  setLogLevel(LogLevel::Debug);
  Session s(packetUp("1000000", "0"));
  s.stream->write("zero", 4);
  ASSERT_EQ(s.posts().size(), 1u);
  s.t().refuse = true;
  s.stream->write("one", 3);
  // The dialer opened a second connection and the same bytes went there as seq 1.
  ASSERT_EQ(s.transports.size(), 2u);
  auto moved = s.posts(1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]->req.path, "/" + s.stream->sessionId() + "/1");
  EXPECT_EQ(moved[0]->body, "one");
  EXPECT_TRUE(logs.has("upload switched to new connection (seq=1)"));
  EXPECT_FALSE(s.stream->failed());
  // Both go away (GOAWAY: draining) and the next new one refuses too: it is
  // left for the one after it.
  s.t(0).draining = true;
  s.t(1).draining = true;
  s.refuseNew = 1;
  s.stream->write("two", 3);
  ASSERT_EQ(s.transports.size(), 4u);
  ASSERT_EQ(s.posts(3).size(), 1u);
  EXPECT_EQ(s.posts(3)[0]->body, "two");
  EXPECT_EQ(s.posts(3)[0]->req.path, "/" + s.stream->sessionId() + "/2");
  EXPECT_FALSE(s.stream->failed());
  // A server that refuses everything ends the stream after a few
  // connections instead of opening connections without end.
  s.t(3).refuse = true;
  s.refuseNew = 100;
  s.stream->write("three", 5);
  EXPECT_TRUE(s.stream->failed());
  EXPECT_EQ(s.stream->error(), Error::Io);
  EXPECT_LE(s.transports.size(), 4u + 3u);
  EXPECT_TRUE(logs.has("packet-up connection switch failed"));
  setLogLevel(LogLevel::Info);
}

TEST(XhttpPacketUp, AConnectionHandedOutItsTimesTakesNoFurtherPost) {
  // Reuse times 1: every hand-out spends a connection, so each POST goes
  // on the connection handed out for it.
  XhttpOptions o = packetUp("10", "0");
  ASSERT_TRUE(parseUintRange("1", o.muxReuseTimes));
  Session s(o);
  ASSERT_TRUE(s.stream);
  for (const char* chunk : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}) {
    ASSERT_EQ(s.stream->write(chunk, 10).bytes, 10u);
  }
  ASSERT_EQ(s.transports.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(s.posts(i).size(), 1u) << i;
    EXPECT_EQ(s.posts(i)[0]->req.path, "/" + s.stream->sessionId() + "/" + std::to_string(i));
  }
  EXPECT_FALSE(s.stream->failed());
}

}  // namespace
}  // namespace quor
