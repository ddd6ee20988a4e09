// Initial TCP sequence numbers for the user-space stack (RFC 6528): a clock
// that ticks every 4 microseconds plus a keyed hash of the connection's
// addresses and ports, so an off-path host can neither guess nor infer them
// from other connections.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quor {

using TcpIsnKey = std::array<uint8_t, 32>;

// addresses: 4 or 16 bytes each.
uint32_t keyedTcpIsn(const TcpIsnKey& key, std::span<const uint8_t> localIp, uint16_t localPort,
                     std::span<const uint8_t> remoteIp, uint16_t remotePort, uint64_t micros);

}  // namespace quor
