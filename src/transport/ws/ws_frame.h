// WebSocket (RFC 6455) handshake accept value and frame headers and frames,
// for both sides: the client transport reads unmasked server frames and
// writes masked ones; a server does the opposite. Stateless; never reads
// past the span it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::ws {

enum Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

using MaskKey = std::array<uint8_t, 4>;

struct FrameHeader {
  uint8_t fin = 0;
  uint8_t opcode = 0;
  uint8_t masked = 0;
  MaskKey maskKey{};
  uint64_t payloadLength = 0;
};

struct Frame {
  uint8_t fin = 0;
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;  // unmasked
};

enum class ParseResult : int32_t { Parsed = 0, Partial = 1, Invalid = 2 };

// Which side parses: a server requires masked frames, a client unmasked ones.
enum class MaskRule : int32_t { Server = 0, Client = 1 };

constexpr size_t kMaxHeaderSize = 14;

// Base64 of SHA-1 over the key followed by the protocol GUID (28 characters).
std::string acceptKey(std::string_view secWebSocketKey);

ParseResult parseHeader(std::span<const uint8_t> in, uint64_t maxPayload, MaskRule rule, FrameHeader& header,
                        size_t& headerLength);
ParseResult parseFrame(std::span<const uint8_t> in, uint64_t maxPayload, MaskRule rule, Frame& frame,
                       size_t& consumed);

// One unmasked frame with FIN set.
std::vector<uint8_t> encodeFrame(uint8_t opcode, std::span<const uint8_t> payload);
// Writes a header into `dest` (room for kMaxHeaderSize bytes); answers its length.
size_t writeHeader(uint8_t opcode, uint64_t payloadLength, bool fin, const std::optional<MaskKey>& mask,
                   uint8_t* dest);
// XORs byte i with key[(i + offset) % 4], so a payload can be masked in pieces.
void applyMask(std::span<uint8_t> data, const MaskKey& key, uint64_t offset);

}  // namespace quor::ws
