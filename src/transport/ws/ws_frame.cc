#include "transport/ws/ws_frame.h"

#include <cstring>

#include "core/digest.h"
#include "core/encoding.h"

namespace quor::ws {
namespace {

bool reservedOpcode(uint8_t op) { return (op >= 3 && op <= 7) || op >= 11; }

}  // namespace

std::string acceptKey(std::string_view secWebSocketKey) {
  std::string text(secWebSocketKey);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = sha1(asBytes(text));
  return base64Encode(std::span<const uint8_t>(digest.data(), digest.size()));
}

ParseResult parseHeader(std::span<const uint8_t> in, uint64_t maxPayload, MaskRule rule, FrameHeader& header,
                        size_t& headerLength) {
  headerLength = 0;
  if (in.size() < 2) return ParseResult::Partial;
  uint8_t b0 = in[0], b1 = in[1];
  if (b0 & 0x70) return ParseResult::Invalid;
  FrameHeader h;
  h.fin = b0 >> 7;
  h.opcode = b0 & 0x0F;
  h.masked = b1 >> 7;
  if (reservedOpcode(h.opcode)) return ParseResult::Invalid;
  if ((rule == MaskRule::Server) != (h.masked == 1)) return ParseResult::Invalid;
  size_t pos = 2;
  uint8_t len7 = b1 & 0x7F;
  if (len7 == 126) {
    if (in.size() < 4) return ParseResult::Partial;
    h.payloadLength = (uint64_t{in[2]} << 8) | in[3];
    pos = 4;
  } else if (len7 == 127) {
    if (in.size() < 10) return ParseResult::Partial;
    if (in[2] & 0x80) return ParseResult::Invalid;
    for (size_t i = 2; i < 10; ++i) h.payloadLength = (h.payloadLength << 8) | in[i];
    pos = 10;
  } else {
    h.payloadLength = len7;
  }
  if (h.opcode >= 8 && (!h.fin || h.payloadLength > 125)) return ParseResult::Invalid;
  if (h.payloadLength > maxPayload) return ParseResult::Invalid;
  if (h.masked) {
    if (in.size() < pos + 4) return ParseResult::Partial;
    std::memcpy(h.maskKey.data(), in.data() + pos, 4);
    pos += 4;
  }
  header = h;
  headerLength = pos;
  return ParseResult::Parsed;
}

ParseResult parseFrame(std::span<const uint8_t> in, uint64_t maxPayload, MaskRule rule, Frame& frame,
                       size_t& consumed) {
  consumed = 0;
  FrameHeader h;
  size_t hl = 0;
  ParseResult r = parseHeader(in, maxPayload, rule, h, hl);
  if (r != ParseResult::Parsed) return r;
  if (in.size() - hl < h.payloadLength) return ParseResult::Partial;
  size_t n = static_cast<size_t>(h.payloadLength);
  frame.fin = h.fin;
  frame.opcode = h.opcode;
  frame.payload.assign(in.begin() + static_cast<std::ptrdiff_t>(hl), in.begin() + static_cast<std::ptrdiff_t>(hl + n));
  if (h.masked) applyMask(frame.payload, h.maskKey, 0);
  consumed = hl + n;
  return ParseResult::Parsed;
}

size_t writeHeader(uint8_t opcode, uint64_t payloadLength, bool fin, const std::optional<MaskKey>& mask,
                   uint8_t* dest) {
  dest[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  uint8_t maskBit = mask ? 0x80 : 0;
  size_t pos;
  if (payloadLength <= 125) {
    dest[1] = static_cast<uint8_t>(maskBit | payloadLength);
    pos = 2;
  } else if (payloadLength <= 65535) {
    dest[1] = maskBit | 126;
    dest[2] = static_cast<uint8_t>(payloadLength >> 8);
    dest[3] = static_cast<uint8_t>(payloadLength);
    pos = 4;
  } else {
    dest[1] = maskBit | 127;
    for (int i = 0; i < 8; ++i) dest[2 + i] = static_cast<uint8_t>(payloadLength >> (56 - 8 * i));
    pos = 10;
  }
  if (mask) {
    std::memcpy(dest + pos, mask->data(), 4);
    pos += 4;
  }
  return pos;
}

std::vector<uint8_t> encodeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kMaxHeaderSize + payload.size());
  size_t hl = writeHeader(opcode, payload.size(), true, std::nullopt, out.data());
  if (!payload.empty()) std::memcpy(out.data() + hl, payload.data(), payload.size());
  out.resize(hl + payload.size());
  return out;
}

void applyMask(std::span<uint8_t> data, const MaskKey& key, uint64_t offset) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[(i + offset) & 3];
}

}  // namespace quor::ws
