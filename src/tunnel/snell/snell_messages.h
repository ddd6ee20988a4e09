// What Snell records carry: the client's request, the server's first reply
// and the UDP packets of a UDP tunnel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/endpoint.h"

namespace quor::snell {

constexpr uint8_t kCommandTcp = 5;
constexpr uint8_t kCommandUdp = 6;

// Version 1, command, user key, and for a target its host name (or IP text)
// and port. False when the user key or the target text does not fit.
bool encodeRequest(uint8_t command, std::span<const uint8_t> userkey, const Endpoint* target,
                   std::vector<uint8_t>& out);

// True with count 1 for an open tunnel; false with a printable error text.
bool parseReply(std::span<const uint8_t> reply, size_t& count, std::string& error);

// Client to server: type 1, the target (address form when it has an IP,
// else its name), port, data.
bool encodeUdpPacket(const Endpoint& target, std::span<const uint8_t> data, std::vector<uint8_t>& out);

// Server to client: 1 decoded, 0 unknown family (skip), -1 malformed.
int decodeUdpPacket(std::span<const uint8_t> packet, Endpoint& sender, std::span<const uint8_t>& data);

}  // namespace quor::snell
