// Trojan's bytes: the token (hex SHA-224 of the password), the request
// header, and the UDP frame carried inside a UDP-command connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint.h"

namespace quor {

std::string trojanToken(std::string_view password);
// token CR LF command address CR LF.
void writeTrojanRequest(std::string_view token, uint8_t command, const Endpoint& target, std::vector<uint8_t>& out);
// address, length (2), CR LF, payload.
void writeTrojanUdpFrame(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// The frame's total length, 0 when more bytes are needed, -1 when invalid.
int64_t readTrojanUdpFrame(std::span<const uint8_t> bytes, Endpoint& from, std::span<const uint8_t>& payload);

}  // namespace quor
