// IP literal parsing into the 16-byte form (IPv4 in the last 4 bytes) and
// the textual loopback test.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor {

// Dotted IPv4 or any IPv6 literal; no brackets, no port. IPv4 leaves the
// first 12 bytes zero (not the mapped form).
bool parseIp(std::string_view text, uint8_t out[16], bool& ipv6);

// Two address texts name the same address: compared as values, so
// "0:0:0:0:0:0:0:1" equals "::1" and "::ffff:10.0.0.1" equals "10.0.0.1".
// Texts that are no IP literal compare as texts.
bool sameIpAddress(std::string_view a, std::string_view b);

// An IPv4 address mapped into IPv6 ("::ffff:10.0.0.1", lower case, as the
// system prints it) as its IPv4 text; any other text unchanged.
std::string_view unmappedIpv4(std::string_view text);

// "localhost", "::1" (bracketed or not) or a text of more than 3 characters beginning "127.".
bool isLoopbackHost(std::string_view text);

}  // namespace quor
