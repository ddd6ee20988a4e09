#include "transport/http/masque_codec.h"

#include <gtest/gtest.h>

#include "core/quic_varint.h"

namespace quor::masque {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MasqueCodec, DatagramPayloadAndCapsuleFraming) {
  const Bytes abc{0x61, 0x62, 0x63};
  Bytes out{0xee};
  appendHttpDatagram(out, abc);
  EXPECT_EQ(out, (Bytes{0xee, 0x00, 0x61, 0x62, 0x63}));
  out.clear();
  appendDatagramCapsule(out, abc);
  EXPECT_EQ(out, (Bytes{0x00, 0x04, 0x00, 0x61, 0x62, 0x63}));
  // 63 bytes of payload make the length 64, which takes two bytes.
  out.clear();
  appendDatagramCapsule(out, Bytes(63, 7));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x00, 0x40, 0x40, 0x00}));
  EXPECT_EQ(out.size(), 4u + 63u);
}

struct Seen {
  uint64_t type;
  Bytes value;
  bool operator==(const Seen&) const = default;
};

TEST(MasqueCodec, CapsuleParserSplitsKeepsTailAndRefusesLongLengths) {
  std::vector<Seen> seen;
  CapsuleParser p([&](uint64_t t, std::span<const uint8_t> v) { seen.push_back({t, Bytes(v.begin(), v.end())}); });
  // Two complete capsules and half of a third, at once.
  Bytes in{0x00, 0x02, 0x00, 0x41, 0x03, 0x00, 0x01, 0x05, 0x01, 0x02};
  ASSERT_TRUE(p.feed(in));
  EXPECT_EQ(seen, (std::vector<Seen>{{0, {0x00, 0x41}}, {3, {}}}));
  EXPECT_EQ(p.buffered(), 4u);
  ASSERT_TRUE(p.feed(Bytes{0x03, 0x04, 0x05}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (Seen{1, {1, 2, 3, 4, 5}}));
  EXPECT_EQ(p.buffered(), 0u);
  // A varint split between two reads.
  ASSERT_TRUE(p.feed(Bytes{0x40}));
  ASSERT_TRUE(p.feed(Bytes{0x21, 0x00}));
  EXPECT_EQ(seen.back(), (Seen{0x21, {}}));

  // The length field alone decides: 65,535 waits for its value, 65,536 is
  // refused before any of it arrives.
  for (uint64_t length : {uint64_t{65535}, uint64_t{65536}, uint64_t{1} << 40}) {
    CapsuleParser q([](uint64_t, std::span<const uint8_t>) { ADD_FAILURE() << "no capsule expected"; });
    Bytes head{0x00};
    appendQuicVarint(head, length);
    EXPECT_EQ(q.feed(head), length <= kMaxCapsuleLength) << length;
  }
}

TEST(MasqueCodec, AddressAssignEntries) {
  struct Case {
    Bytes value;
    bool ok;
    std::vector<std::string> addresses;  // "requestId address/prefix"
  };
  const Case cases[] = {
      {{}, true, {}},
      {{0x01, 4, 192, 0, 2, 7, 32}, true, {"1 192.0.2.7/32"}},
      {{0x00, 6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 64, 0x40, 0x45, 4, 10, 0, 0, 1, 24},
       true,
       {"0 2001:db8:0:0:0:0:0:1/64", "69 10.0.0.1/24"}},
      {{0x01, 4, 192, 0, 2, 7, 33}, false, {}},
      {{0x01, 5, 192, 0, 2, 7, 32}, false, {}},
      {{0x01, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 129}, false, {}},
      {{0x01, 4, 192, 0, 2}, false, {}},
      {{0x01}, false, {}},
      {{0x40}, false, {}},
      // The entry before the fault is kept.
      {{0x01, 4, 192, 0, 2, 7, 32, 0x02, 4, 1}, false, {"1 192.0.2.7/32"}},
  };
  for (const Case& c : cases) {
    std::vector<AssignedAddress> out;
    EXPECT_EQ(parseAddressAssign(c.value, out), c.ok) << c.value.size();
    std::vector<std::string> got;
    for (const auto& a : out) {
      got.push_back(std::to_string(a.requestId) + " " + a.address + "/" + std::to_string(a.prefixLength));
      EXPECT_EQ(a.v6, a.address.find(':') != std::string::npos);
    }
    EXPECT_EQ(got, c.addresses);
  }
}

TEST(MasqueCodec, UdpTemplateExpansion) {
  constexpr std::string_view kDefault = "/.well-known/masque/udp/{target_host}/{target_port}/";
  struct Case {
    std::string_view tmpl, host;
    uint16_t port;
    std::string_view want;
  };
  const Case cases[] = {
      {kDefault, "2001:db8::1", 53, "/.well-known/masque/udp/2001%3Adb8%3A%3A1/53/"},
      {kDefault, "dns.example", 853, "/.well-known/masque/udp/dns.example/853/"},
      {"/u?h={target_host}&p={target_port}", "a b", 1, "/u?h=a%20b&p=1"},
      {"/{target_hosts}/{target_port}", "x", 2, "/{target_hosts}/2"},
      {"/{target_host", "x", 2, "/{target_host"},
      {"/{{target_host}}", "x", 2, "/{x}"},  // the first brace opens "{target_host"
      {"/{}/{target_port}}", "x", 65535, "/{}/65535}"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandUdpTemplate(c.tmpl, c.host, c.port), c.want) << c.tmpl;
}

TEST(MasqueCodec, ConnectStatusTable) {
  struct Case {
    int status;
    Error error;
    std::string message;
  };
  const Case cases[] = {
      {200, Error::Ok, "keep"},
      {204, Error::Ok, "keep"},
      {299, Error::Ok, "keep"},
      {401, Error::Proto, "auth failed (401, check username/password)"},
      {407, Error::Proto, "auth failed (407, check username/password)"},
      {403, Error::Rejected, "server rejected (403)"},
      {404, Error::Proto, "wrong path (404, check path)"},
      {405, Error::Proto, "server does not support this CONNECT (405)"},
      {501, Error::Proto, "server does not support this CONNECT (501)"},
      {503, Error::Io, "server could not reach target (503)"},
      {300, Error::Proto, "unexpected response status 300"},
      {500, Error::Proto, "unexpected response status 500"},
  };
  for (const Case& c : cases) {
    std::string message = "keep";
    EXPECT_EQ(connectStatusError(c.status, message), c.error) << c.status;
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
}  // namespace quor::masque
