// VLESS's bytes: the user id, the request header, the address form shared
// with XUDP (port first; 1 IPv4, 2 host name, 3 IPv6) and XUDP frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/endpoint.h"

namespace quor {

using VlessUuid = std::array<uint8_t, 16>;

namespace vless {
constexpr uint8_t kTcp = 1;
constexpr uint8_t kUdp = 2;
constexpr uint8_t kMux = 3;
}  // namespace vless

// 32 hex digits, '-' anywhere skipped.
bool parseUuid(std::string_view text, VlessUuid& out);

// Port (2), type, address. False, with nothing appended, for a name that does
// not fit one length byte or an endpoint without a usable address.
bool writeVlessAddr(const Endpoint& ep, std::vector<uint8_t>& out);
// Reads the type and address at the front (after the port); the bytes
// taken, 0 when incomplete, -1 when malformed.
int64_t readVlessAddr(std::span<const uint8_t> bytes, uint16_t port, Endpoint& out);

// Empties `out` and writes the request header; false when the target cannot
// be encoded (command 3 carries no target).
bool buildVlessRequest(const VlessUuid& uuid, const Endpoint& target, std::string_view flow, uint8_t command,
                       std::vector<uint8_t>& out);

namespace xudp {
constexpr uint8_t kNew = 1;
constexpr uint8_t kKeep = 2;
constexpr uint8_t kEnd = 3;
constexpr uint8_t kKeepAlive = 4;
constexpr uint8_t kOptData = 0x01;
constexpr uint8_t kOptError = 0x02;
}  // namespace xudp

// Appends one client frame; false (nothing appended) when the payload is over
// 65535 bytes or the destination cannot be encoded.
bool encodeXudpFrame(bool first, const Endpoint& dest, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

struct XudpFrame {
  uint8_t status = 0;
  uint8_t option = 0;
  bool hasAddress = false;
  Endpoint address;
  std::span<const uint8_t> data;
};
// One server frame at the front: its size, 0 when incomplete, -1 when malformed.
int64_t decodeXudpFrame(std::span<const uint8_t> bytes, XudpFrame& out);

}  // namespace quor
