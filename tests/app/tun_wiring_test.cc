// Which address a UDP reply goes back into the TUN from, when one client
// socket talks to real addresses and to several fake IPs on one port.
#include "app/tun_wiring.h"

#include <gtest/gtest.h>

namespace quor::app {
namespace {

Endpoint ip(const char* a, uint16_t port) { return Endpoint::fromIp(a, port, std::string_view(a).find(':') != std::string_view::npos); }

TEST(TunReplySource, EachFakeAddressAnswersForTheHostItStandsFor) {
  auto loop = createEventLoop();
  TunState tun;
  tun.ctx.loop = loop.get();
  const Endpoint client = ip("172.19.0.1", 40000);
  const Endpoint fakeA = ip("198.18.0.5", 53), fakeB = ip("198.18.0.6", 53);
  rememberSentTo(tun, client, fakeA, Endpoint::fromHost("a.test", 53));
  rememberSentTo(tun, client, fakeB, Endpoint::fromHost("b.test", 53));  // the most recent one
  rememberSentTo(tun, client, ip("192.0.2.9", 53), ip("192.0.2.9", 53));  // a real address, sent as it is
  rememberResolved(tun, client, Endpoint{"a.test", "10.0.0.1", 53, false});
  rememberResolved(tun, client, Endpoint{"b.test", "10.0.0.2", 53, false});

  struct Case {
    Endpoint sender;
    Endpoint want;
  } cases[] = {
      {ip("10.0.0.1", 53), fakeA},  // not the most recent fake address
      {ip("10.0.0.2", 53), fakeB},
      {ip("::ffff:10.0.0.1", 53), fakeA},
      {ip("192.0.2.9", 53), ip("192.0.2.9", 53)},
      {Endpoint::fromHost("a.test", 53), fakeA},  // a proxy that names the host
      {ip("10.0.0.3", 53), fakeB},                // unknown: the latest fake address on that port
      {ip("10.0.0.1", 54), ip("10.0.0.1", 54)},   // no fake address on that port
  };
  for (const auto& c : cases) {
    Endpoint got = tunReplySource(tun, client, c.sender);
    EXPECT_EQ(got.ip, c.want.ip) << c.sender.toString();
    EXPECT_EQ(got.port, c.want.port) << c.sender.toString();
  }
  // Another client of the same fake addresses is not confused by these.
  EXPECT_EQ(tunReplySource(tun, ip("172.19.0.1", 40001), ip("10.0.0.1", 53)).ip, "10.0.0.1");
}

TEST(TunReplySource, ANewNameBehindAFakeAddressForgetsTheOldResolution) {
  auto loop = createEventLoop();
  TunState tun;
  tun.ctx.loop = loop.get();
  const Endpoint client = ip("172.19.0.1", 40000);
  const Endpoint fake = ip("198.18.0.5", 443);
  rememberSentTo(tun, client, fake, Endpoint::fromHost("old.test", 443));
  rememberResolved(tun, client, Endpoint{"old.test", "10.0.0.1", 443, false});
  rememberSentTo(tun, client, ip("198.18.0.6", 443), Endpoint::fromHost("other.test", 443));
  rememberResolved(tun, client, Endpoint{"other.test", "10.0.0.1", 443, false});
  // The pool gave 198.18.0.5 to another name since; it is the latest one sent to.
  rememberSentTo(tun, client, fake, Endpoint::fromHost("new.test", 443));
  EXPECT_EQ(tunReplySource(tun, client, ip("10.0.0.1", 443)).ip, "198.18.0.6");
}

}  // namespace
}  // namespace quor::app
