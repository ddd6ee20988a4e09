// The SOCKS5 address form (type 1/3/4, address, big-endian port) that SOCKS5,
// Shadowsocks, Trojan, AnyTLS and the tunnels use for their targets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/endpoint.h"

namespace quor {

// Appends the form of `ep`: the name form whenever ep.host is set, else the
// IPv6 or IPv4 form of ep.ip (all-zero address when it does not parse).
void writeSocksAddr(std::vector<uint8_t>& buf, const Endpoint& ep);

// Parses one form at the start of `bytes`. Answers the bytes taken, 0 when
// more are needed, -1 when the data is no valid form. `out` is written only
// on a positive answer.
int64_t readSocksAddr(std::span<const uint8_t> bytes, Endpoint& out);

}  // namespace quor
