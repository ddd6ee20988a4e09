#include "diag/stun_codec.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/command_output.h"

namespace quor::diag {
namespace {

const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::string hexOf(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// A Binding Success Response: header for kId (cookie as given) and attributes.
std::vector<uint8_t> response(const std::string& attrsHex, const std::string& cookie = "2112a442",
                              const std::string& type = "0101", int lengthDelta = 0) {
  auto attrs = test::bytesOfHex(attrsHex);
  size_t len = attrs.size() + lengthDelta;
  char length[8];
  std::snprintf(length, sizeof length, "%04zx", len);
  auto m = test::bytesOfHex(type + length + cookie + "0102030405060708090a0b0c");
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

TEST(StunCodecTest, BindingRequests) {
  EXPECT_EQ(hexOf(buildStunBindingRequest(kId, false, false)), "000100002112a4420102030405060708090a0b0c");
  EXPECT_EQ(hexOf(buildStunBindingRequest(kId, false, true)),
            "000100082112a4420102030405060708090a0b0c0003000400000002");
  EXPECT_EQ(hexOf(buildStunBindingRequest(kId, true, true)),
            "000100082112a4420102030405060708090a0b0c0003000400000006");
}

TEST(StunCodecTest, BindingResponses) {
  const std::string mapped = "0001000800018055c0000201";     // 192.0.2.1:32853
  const std::string xorMapped = "0020000800013326e112a64b";  // 192.0.2.9:4660, XORed with the cookie
  const std::string other = "802c0008000114a07f000002";      // 127.0.0.2:5280
  const std::string changed = "000500080001115c7f000003";    // 127.0.0.3:4444
  struct Case {
    std::vector<uint8_t> bytes;
    std::string mapped, other;  // "" mapped: no result
  } cases[] = {
      {response(mapped), "192.0.2.1:32853", ""},
      {response(mapped + xorMapped), "192.0.2.9:4660", ""},
      {response(xorMapped + mapped), "192.0.2.9:4660", ""},
      {response(mapped, "deadbeef"), "192.0.2.1:32853", ""},  // a wrong cookie is accepted
      {response(mapped + changed + other), "192.0.2.1:32853", "127.0.0.2:5280"},
      {response(mapped + other + changed), "192.0.2.1:32853", "127.0.0.2:5280"},
      {response(mapped + changed), "192.0.2.1:32853", "127.0.0.3:4444"},
      {response(mapped + "802c000800037f000002aaaa"), "192.0.2.1:32853", ""},  // family 3 empties the slot
      {response(mapped, "2112a442", "0111"), "", ""},
      {response(mapped, "2112a442", "0101", 4), "", ""},  // longer than the datagram
      {response("0001"), "", ""},                         // no room for an attribute
      {response("0001000800038055c0000201"), "", ""},     // family 3
      {response("0001000c00028055c000020100000000"), "", ""},  // IPv6 value too short
      {response("0001001400021f9020010db8000000000000000000000001"), "[2001:db8::1]:8080", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto r = parseStunBindingResponse(cases[i].bytes, kId);
    EXPECT_EQ(r ? r->mapped.toString() : "", cases[i].mapped);
    EXPECT_EQ(r && r->other ? r->other->toString() : "", cases[i].other);
  }
  StunTransactionId wrong = kId;
  wrong[11] ^= 1;
  EXPECT_FALSE(parseStunBindingResponse(response(mapped), wrong));
}

}  // namespace
}  // namespace quor::diag
