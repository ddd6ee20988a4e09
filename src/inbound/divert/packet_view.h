// Parsed views of the first IPv4 or IPv6 TCP/UDP packet of a flow, over the
// packet's own bytes, and the address texts flow look-ups and logs use.
// Nothing here allocates except the two text builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/endpoint.h"

namespace quor {

struct Ipv4PacketView {
  const uint8_t* ip = nullptr;
  const uint8_t* transport = nullptr;
  bool isUdp = false;
  uint32_t srcAddr = 0;  // first dotted part most significant
  uint32_t dstAddr = 0;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  bool syn = false, ack = false, rst = false, fin = false;

  // Bare IPv4 endpoints with dotted-quad texts.
  void endpoints(Endpoint& source, Endpoint& destination) const;
};

struct Ipv6PacketView {
  const uint8_t* ip = nullptr;
  const uint8_t* transport = nullptr;
  bool isUdp = false;
  uint8_t srcAddr[16] = {};
  uint8_t dstAddr[16] = {};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  bool syn = false, ack = false, rst = false, fin = false;
};

// TCP or UDP, not a later fragment, headers complete.
bool parseIpv4Packet(const uint8_t* bytes, size_t length, Ipv4PacketView& view);
// TCP or UDP directly after the fixed header (extension headers are refused).
bool parseIpv6Packet(const uint8_t* bytes, size_t length, Ipv6PacketView& view);

// Exactly four decimal parts of at most 255 (leading zeros allowed).
std::optional<uint32_t> parseDottedIpv4(std::string_view text);
std::string formatIpv4(uint32_t addr);
// Lower-case groups, the first longest run of two or more zero groups as "::".
std::string formatIpv6(const uint8_t addr[16]);

}  // namespace quor
