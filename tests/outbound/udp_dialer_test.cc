#include "outbound/udp_dialer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "core/config_diagnostics.h"

namespace quor {
namespace {

// What a dial gives: the interface index its socket is bound to (0 when it
// leaves by the default route), or the error.
struct Dialed {
  std::optional<uint32_t> boundTo;
  Error error = Error::Ok;
};

Dialed dial(const std::string& iface, bool fallback) {
  ConfigDiagnostics quiet;
  UdpDialer d(iface, fallback);
  Dialed out;
  d.dial(Endpoint::fromIp("127.0.0.1", 9, false), [&](Result<DatagramPtr> r) {
    if (!r.hasValue()) {
      out.error = r.error();
      return;
    }
    int bound = 0;
    socklen_t len = sizeof bound;
    if (getsockopt(r.value()->socket(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len) == 0)
      out.boundTo = static_cast<uint32_t>(bound);
  });
  return out;
}

TEST(UdpDialer, BindsTheInterfaceByNameOrIndexAndRefusesWhatNamesNone) {
  const uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    std::string iface;
    bool fallback;
    std::optional<uint32_t> boundTo;  // none: the dial fails
  } cases[] = {
      {"lo", false, lo},
      {std::to_string(lo), false, lo},
      {"no-such-if0", false, std::nullopt},
      {"no-such-if0", true, 0u},
      // Past 32 bits: no interface, never the index it would wrap to.
      {std::to_string((uint64_t(1) << 32) + lo), false, std::nullopt},
      {std::to_string((uint64_t(1) << 32) + lo), true, 0u},
      {"", false, 0u},
  };
  for (const auto& c : cases) {
    Dialed got = dial(c.iface, c.fallback);
    if (c.boundTo) {
      EXPECT_EQ(got.error, Error::Ok) << c.iface;
      EXPECT_EQ(got.boundTo, c.boundTo) << c.iface;
    } else {
      EXPECT_EQ(got.error, Error::Io) << c.iface;
    }
  }
}

}  // namespace
}  // namespace quor
