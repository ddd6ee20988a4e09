#include <gtest/gtest.h>

#include "proxy/socks5/socks5_handshake.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

using testing::memoryStream;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const std::string kOkReplyV4 = bytes({5, 0, 0, 1, 10, 0, 0, 9, 0x1f, 0x90});

struct SocksExchange {
  std::shared_ptr<testing::MemoryStream::Wire> wire;
  std::unique_ptr<testing::MemoryStream> stream;
  std::unique_ptr<Socks5Handshake> hs;
  SocksExchange(Endpoint target, Credentials c, std::string serverBytes) {
    auto [w, s] = memoryStream();
    wire = w;
    stream = std::move(s);
    wire->toRead = std::move(serverBytes);
    hs = std::make_unique<Socks5Handshake>(*stream, std::move(target), Socks5Handshake::kConnect, std::move(c));
  }
};

TEST(Socks5Handshake, MessagesOnTheWire) {
  // Only a user name: both methods offered, the password sent with length 0.
  SocksExchange a(Endpoint::fromHost("t.test", 80), {"bob", ""}, bytes({5, 2}) + bytes({1, 0}) + kOkReplyV4 + "DATA");
  ASSERT_EQ(a.hs->step(), Error::Ok);
  EXPECT_EQ(a.wire->written, bytes({5, 2, 0, 2}) + bytes({1, 3}) + "bob" + bytes({0}) +
                                 bytes({5, 1, 0, 3, 6}) + "t.test" + bytes({0, 80}));
  EXPECT_EQ(a.hs->bound().ip, "10.0.0.9");
  EXPECT_EQ(a.hs->bound().port, 8080);
  EXPECT_EQ(a.wire->toRead, "DATA");  // never read past the reply

  // Credentials but the server picks "no authentication": no auth message.
  // A target with both a name and an address goes by name.
  Endpoint both = Endpoint::fromHost("n.test", 443);
  both.ip = "1.2.3.4";
  SocksExchange b(both, {"u", "p"}, bytes({5, 0}) + kOkReplyV4);
  ASSERT_EQ(b.hs->step(), Error::Ok);
  EXPECT_EQ(b.wire->written, bytes({5, 2, 0, 2}) + bytes({5, 1, 0, 3, 6}) + "n.test" + bytes({1, 0xbb}));
}

TEST(Socks5Handshake, FailuresMapToErrors) {
  struct Case {
    std::string server;
    Credentials creds;
    Error error;
  };
  const std::vector<Case> cases = {
      {bytes({5, 0xff}), {}, Error::Proto},                      // no acceptable method
      {bytes({4, 0}), {}, Error::Proto},                         // not SOCKS5
      {bytes({5, 2}), {}, Error::Proto},                         // auth asked, none configured
      {bytes({5, 2, 1, 1}), {"u", "p"}, Error::Proto},           // credentials rejected
      {bytes({5, 0, 5, 2, 0, 1}), {}, Error::Rejected},          // REP 2
      {bytes({5, 0, 5, 5, 0, 1}), {}, Error::Io},                // REP 5
      {bytes({5, 0, 5, 6, 0, 1}), {}, Error::Timeout},           // REP 6
      {bytes({5, 0, 5, 7, 0, 1}), {}, Error::Proto},             // REP 7
      {bytes({5, 0, 5, 0, 0, 3, 0, 0, 0}), {}, Error::Proto},    // empty bound name
      {bytes({5, 0, 5, 0, 0, 9}), {}, Error::Proto},             // bad ATYP
      {bytes({5, 0, 5, 0}), {}, Error::Again},                   // waiting for more
  };
  for (const Case& c : cases) {
    SocksExchange r(Endpoint::fromHost("t.test", 80), c.creds, c.server);
    EXPECT_EQ(r.hs->step(), c.error) << ::testing::PrintToString(c.server);
  }
  SocksExchange eof(Endpoint::fromHost("t.test", 80), {}, bytes({5}));
  eof.wire->eof = true;
  EXPECT_EQ(eof.hs->step(), Error::Eof);
  SocksExchange tooLong(Endpoint::fromHost("t.test", 80), {std::string(256, 'u'), "p"}, "");
  EXPECT_EQ(tooLong.hs->step(), Error::Config);
}

// Names that do not fit the one-byte length or hold bytes outside the host
// name set are refused before anything of the request is written.
TEST(Socks5Handshake, UncarriableTargetNamesAreRefused) {
  for (std::string name : {std::string(256, 'a'), std::string("a b.test"), std::string("evil\r\n.test"),
                           std::string("x\x01y")}) {
    SocksExchange r(Endpoint::fromHost(name, 80), {}, bytes({5, 0}));
    EXPECT_EQ(r.hs->step(), Error::Proto);
    EXPECT_EQ(r.wire->written, bytes({5, 1, 0}));
  }
  SocksExchange ok255(Endpoint::fromHost(std::string(255, 'a'), 80), {}, bytes({5, 0}) + kOkReplyV4);
  EXPECT_EQ(ok255.hs->step(), Error::Ok);
}

TEST(Socks5Handshake, PiecewiseRepliesAndSlowFlush) {
  SocksExchange r(Endpoint::fromIp("1.2.3.4", 80, false), {}, "");
  r.wire->flushAgain = 2;
  const std::string server = bytes({5, 0}) + bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 53});
  EXPECT_EQ(r.hs->step(), Error::Again);
  EXPECT_EQ(r.hs->step(), Error::Again);
  for (char c : server) {
    r.wire->toRead.push_back(c);
    Error e = r.hs->step();
    if (e == Error::Ok) break;
    ASSERT_EQ(e, Error::Again);
  }
  EXPECT_EQ(r.hs->state(), Socks5Handshake::State::Done);
  EXPECT_EQ(r.hs->bound().port, 53);
  EXPECT_EQ(r.wire->written.substr(0, 3), bytes({5, 1, 0}));
  EXPECT_EQ(r.wire->written.size(), 3u + 10u);  // greeting once, request once
}

}  // namespace
}  // namespace quor
