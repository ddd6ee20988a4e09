// Hysteria2 byte formats: the TCP request and response heads on a raw QUIC
// stream, the UDP messages carried as DATAGRAM frames (with fragmentation
// and reassembly), the host:port address text and the random padding text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint.h"

namespace quor::hy2 {

constexpr uint64_t kTcpRequestType = 0x401;
constexpr size_t kMaxTcpMessage = 2048;
constexpr size_t kMaxTcpPadding = 4096;
constexpr size_t kMaxUdpMessage = 1150;
constexpr size_t kMaxUdpAddress = 2048;

// Random letters and digits, min..max of them (min when max <= min).
std::string randomPadding(size_t min, size_t max);
// host:port with an IPv6 host in brackets; the name when there is one.
std::string endpointText(const Endpoint& e);
// host:port back into an endpoint (IP literal or name); false when malformed.
bool parseAddressText(std::string_view text, Endpoint& out);

// Request type 0x401, address, 64..512 padding bytes.
std::vector<uint8_t> writeTcpRequest(std::string_view address);

// The server's answer on a TCP stream, fed one byte at a time so that no
// payload byte is taken.
class TcpResponseParser {
 public:
  enum State { Status, MessageLength, Message, PaddingLength, Padding, Done, Failed };
  void feed(uint8_t b);
  State state() const { return state_; }
  uint8_t status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  bool feedVarint(uint8_t b, uint64_t& value);

  State state_ = Status;
  uint8_t status_ = 0;
  std::string message_;
  uint8_t varint_[8] = {};
  size_t varintHave_ = 0, varintLen_ = 0;
  uint64_t remaining_ = 0;
};

struct UdpMessage {
  uint32_t sessionId = 0;
  uint16_t packetId = 0;
  uint8_t fragmentId = 0;
  uint8_t fragmentCount = 0;
  std::string_view address;
  std::span<const uint8_t> payload;
};

// The messages of one packet, each at most `limit` bytes; none when the
// header alone does not fit or more than 255 fragments would be needed.
std::vector<std::vector<uint8_t>> fragmentUdp(uint32_t sessionId, std::string_view address,
                                              std::span<const uint8_t> payload, size_t limit = kMaxUdpMessage);
// One received DATAGRAM frame; the views point into it.
bool parseUdpMessage(std::span<const uint8_t> frame, UdpMessage& out);

// One packet at a time; a fragment of another packet starts over.
class UdpReassembler {
 public:
  // True when m completed a packet, which is then in `packet`.
  bool feed(const UdpMessage& m, std::vector<uint8_t>& packet);

 private:
  uint16_t packetId_ = 0;
  std::vector<std::vector<uint8_t>> parts_;
  std::vector<bool> have_;
  size_t count_ = 0;
};

}  // namespace quor::hy2
