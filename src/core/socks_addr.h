// The SOCKS5 address form (type 1/3/4, address, big-endian port) that SOCKS5,
// Shadowsocks, Trojan, AnyTLS and the tunnels use for their targets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/endpoint.h"

namespace quor {

// Letters, digits, '-', '.' and '_': the bytes a host name may carry on a
// proxy's wire (anything else could break a request line or a peer's parser).
bool isHostNameChar(char c);
// 1 to 255 host-name bytes: what the one-byte length of the name form holds.
bool isCarriableHostName(std::string_view name);
// A target a proxy request may name: an address, or a carriable host name.
inline bool isCarriableTarget(const Endpoint& ep) { return ep.host.empty() || isCarriableHostName(ep.host); }

// Appends the form of `ep`: the name form whenever ep.host is set, else the
// IPv6 or IPv4 form of ep.ip (all-zero address when it does not parse).
void writeSocksAddr(std::vector<uint8_t>& buf, const Endpoint& ep);

// Parses one form at the start of `bytes`. Answers the bytes taken, 0 when
// more are needed, -1 when the data is no valid form. `out` is written only
// on a positive answer.
int64_t readSocksAddr(std::span<const uint8_t> bytes, Endpoint& out);

}  // namespace quor
