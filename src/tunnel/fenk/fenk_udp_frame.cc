#include "tunnel/fenk/fenk_udp_frame.h"

#include "core/socks_addr.h"
#include "tunnel/fenk/fenk_hello.h"

namespace quor::fenk {

namespace {
constexpr size_t kMaxFrame = 65535;
constexpr int64_t kMaxPlain = 16368;
}  // namespace

bool appendUdpFrame(Bytes& out, const Endpoint& target, ByteSpan payload, size_t padding) {
  const size_t base = out.size();
  out.resize(base + 5);
  if (!encodeTarget(out, target)) {
    out.resize(base);
    return false;
  }
  const size_t c = out.size() - base - 5 + payload.size();
  const size_t l = padding + c + 3;
  if (c > kMaxFrame || l > kMaxFrame) {
    out.resize(base);
    return false;
  }
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(out.size() + padding, 0);
  out[base] = uint8_t(l >> 8);
  out[base + 1] = uint8_t(l);
  out[base + 2] = kUdpFrameDatagram;
  out[base + 3] = uint8_t(c >> 8);
  out[base + 4] = uint8_t(c);
  return true;
}

FrameParse parseUdpFrame(ByteSpan bytes, ParsedFrame& frame) {
  if (bytes.size() < 2) return FrameParse::NeedMore;
  const size_t l = readU16(bytes.data());
  if (l <= 2) return FrameParse::Malformed;
  if (bytes.size() < l + 2) return FrameParse::NeedMore;
  const size_t c = readU16(bytes.data() + 3);
  if (l < c + 3) return FrameParse::Malformed;
  frame.size = l + 2;
  if (bytes[2] != kUdpFrameDatagram) return FrameParse::Skip;
  const ByteSpan body = bytes.subspan(5, c);
  frame.peer = Endpoint{};
  const int64_t used = readSocksAddr(body, frame.peer);
  if (used <= 0) return FrameParse::Malformed;
  frame.payload = body.subspan(size_t(used));
  return FrameParse::Datagram;
}

int32_t framePadding(const ShapeParams& shape, Rng& rng, size_t s) {
  const int64_t size = int64_t(s);
  if (size < shape.recordMin) {
    int64_t t = shape.recordMin;
    if (shape.recordMax > shape.recordMin) t += uniformBelow(rng, uint32_t(shape.recordMax - shape.recordMin + 1));
    return int32_t(t > kMaxPlain ? kMaxPlain - size : t - size);
  }
  const int64_t c = uniformBelow(rng, uint32_t(shape.recordSlack + 1));
  return int32_t(size + c > kMaxPlain ? kMaxPlain - size : c);
}

}  // namespace quor::fenk
