// Helpers of the Shadowsocks 2022 UDP packet body shared by both ends, and the
// single AES block that hides its separate header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/endpoint.h"

namespace quor::ss {

// At `offset`: padding length (2, big-endian), padding, a SOCKS address of at
// least one byte, then the payload (the rest). False when a part is missing.
bool readUdpBody(std::span<const uint8_t> plain, size_t offset, Endpoint& target, std::span<const uint8_t>& payload);

void appendU64BE(std::vector<uint8_t>& out, uint64_t v);
uint64_t readU64BE(const uint8_t* p);

// One AES-128/256 block (by key length, 16 or 32 bytes); false for another
// key length.
bool aesEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);
bool aesDecryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);

}  // namespace quor::ss

namespace quor {

// Replay window over the packet ids of one 2022 UDP session: the newest id
// and the 63 before it; older or repeated ids are refused.
struct PacketIdWindow {
  bool started = false;
  uint64_t highest = 0;
  uint64_t bits = 0;  // bit n: id highest - n was accepted

  bool accept(uint64_t id);
};

}  // namespace quor
