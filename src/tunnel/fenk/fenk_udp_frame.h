// Token mode's UDP frames: length-prefixed datagrams, each with its own
// peer address, carried on one CONNECT stream per datagram session.
#pragma once

#include <cstdint>

#include "core/endpoint.h"
#include "tunnel/fenk/fenk_keys.h"

namespace quor::fenk {

inline constexpr uint8_t kUdpFrameDatagram = 17;

enum class FrameParse { NeedMore = 0, Skip = 1, Datagram = 2, Malformed = 3 };

struct ParsedFrame {
  size_t size = 0;  // bytes the frame fills, for Skip and Datagram
  Endpoint peer;
  ByteSpan payload;  // points into the parsed bytes
};

// Appends one frame with `padding` zero bytes; false (vector unchanged) when
// the target is refused or the frame would exceed 65535 bytes after its length.
bool appendUdpFrame(Bytes& out, const Endpoint& target, ByteSpan payload, size_t padding);
FrameParse parseUdpFrame(ByteSpan bytes, ParsedFrame& frame);
// Padding of a leading frame of s bytes after its length field, by the same
// rule as the leading stream records.
int32_t framePadding(const ShapeParams& shape, Rng& rng, size_t s);

}  // namespace quor::fenk
