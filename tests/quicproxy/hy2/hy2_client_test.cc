// Hy2Client's connection attempts: a late answer of an attempt that
// dropSession ended installs nothing, and the next use starts afresh.
#include "quicproxy/hy2/hy2_client.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/event_loop.h"
#include "core/udp_socket.h"
#include "support/live_net.h"

namespace quor {
namespace {

using testing::runUntil;

// Keeps every lookup so that the test answers it when it likes.
class HeldResolver final : public Resolver {
 public:
  void resolve(std::string_view, uint16_t, Completion done) override { pending.push_back(std::move(done)); }
  std::vector<Completion> pending;
};

TEST(Hy2Client, ALateResolveOfADroppedAttemptInstallsNoSession) {
  auto loop = createEventLoop();
  // Bound and never read: where the QUIC packets of an attempt land.
  uint16_t port = 0;
  auto hole = UdpSocket::bind("127.0.0.1", 0, port);
  ASSERT_TRUE(hole);
  HeldResolver resolver;
  Hy2Config cfg;
  cfg.server = "hy2.test";
  cfg.port = port;
  cfg.password = "pw";
  cfg.insecure = true;
  auto client = Hy2Client::create(*loop, &resolver, cfg);
  ASSERT_TRUE(client->hasTlsContext());
  const Endpoint resolved = Endpoint::fromIp("127.0.0.1", port, false);

  std::optional<Error> first;
  client->acquireSession([&](Result<std::shared_ptr<H3Session>> r) { first = r ? Error::Ok : r.error(); });
  ASSERT_EQ(resolver.pending.size(), 1u);
  client->dropSession();
  EXPECT_EQ(first, Error::Closed);

  // The dropped attempt's lookup answers late: no connection comes of it,
  // so nothing unauthenticated is handed out.
  resolver.pending[0](std::vector<Endpoint>{resolved});
  EXPECT_EQ(client->activeConnection(), nullptr);
  bool answered = false;
  client->acquireSession([&](Result<std::shared_ptr<H3Session>>) { answered = true; });
  EXPECT_FALSE(answered);
  ASSERT_EQ(resolver.pending.size(), 2u) << "the next use starts its own attempt";

  // That attempt's own answer does connect.
  resolver.pending[1](std::vector<Endpoint>{resolved});
  char buf[2048];
  Endpoint from;
  EXPECT_TRUE(runUntil(*loop, [&] { return hole->recvFrom(buf, sizeof buf, from).isOk(); }, 3000));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace quor
