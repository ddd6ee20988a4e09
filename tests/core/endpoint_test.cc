#include "core/endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/error.h"

namespace quor {
namespace {

TEST(Endpoint, PrintsNameAddressAndBracketedIpv6) {
  struct Case {
    Endpoint ep;
    const char* want;
  } cases[] = {
      {Endpoint::fromHost("example.test", 443), "example.test:443"},
      {Endpoint::fromIp("10.0.0.1", 53, false), "10.0.0.1:53"},
      {Endpoint::fromIp("2001:db8::1", 443, true), "[2001:db8::1]:443"},
      {Endpoint{"example.test", "10.0.0.1", 80, false}, "example.test:80"},
      {Endpoint{}, ":0"},
  };
  for (auto& c : cases) EXPECT_EQ(c.ep.toString(), c.want);
}

TEST(Endpoint, ToSockaddrRefusesWhatItCannotParse) {
  sockaddr_storage ss{};
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  EXPECT_EQ(Endpoint::fromHost("example.test", 1).toSockaddr(sa), 0);
  EXPECT_EQ(Endpoint::fromIp("10.0.0.1", 1, true).toSockaddr(sa), 0);
  EXPECT_EQ(Endpoint::fromIp("::ffff:10.0.0.1", 1, true).toSockaddr(sa), 28);
  EXPECT_EQ(Endpoint::fromIp("10.0.0.1", 1, false).toSockaddr(nullptr), 0);
  ASSERT_EQ(Endpoint::fromIp("127.0.0.1", 8080, false).toSockaddr(sa), 16);
  Endpoint back = Endpoint::fromSockaddr(sa);
  EXPECT_EQ(back.ip, "127.0.0.1");
  EXPECT_EQ(back.port, 8080);
}

TEST(Endpoint, FromSockaddrKeepsMappedIpv6) {
  sockaddr_storage ss{};
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  ASSERT_EQ(Endpoint::fromIp("::ffff:1.2.3.4", 9, true).toSockaddr(sa), 28);
  Endpoint e = Endpoint::fromSockaddr(sa);
  EXPECT_TRUE(e.ipv6);
  EXPECT_EQ(e.ip, "::ffff:1.2.3.4");
  EXPECT_TRUE(Endpoint::fromSockaddr(nullptr) == Endpoint{});
}

TEST(Error, Names) {
  EXPECT_EQ(errorName(Error::BodyTooLarge), "Response body too large");
  EXPECT_EQ(errorName(Error::Refused), "Refused");
  EXPECT_EQ(errorName(static_cast<Error>(13)), "Unknown");
  EXPECT_EQ(errorName(static_cast<Error>(-1)), "Unknown");
  EXPECT_EQ(errorName(Error::Again), "Again");
}

}  // namespace
}  // namespace quor
