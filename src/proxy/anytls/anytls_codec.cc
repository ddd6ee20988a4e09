#include "proxy/anytls/anytls_codec.h"

#include <algorithm>

#include "core/digest.h"
#include "core/printable_text.h"

namespace quor::anytls {

void appendFrame(std::vector<uint8_t>& out, Cmd cmd, uint32_t streamId, std::span<const uint8_t> data) {
  const size_t n = std::min(data.size(), kMaxFrameData);
  const uint8_t head[kFrameHeader] = {uint8_t(cmd),          uint8_t(streamId >> 24), uint8_t(streamId >> 16),
                                      uint8_t(streamId >> 8), uint8_t(streamId),       uint8_t(n >> 8),
                                      uint8_t(n)};
  out.insert(out.end(), head, head + kFrameHeader);
  out.insert(out.end(), data.begin(), data.begin() + n);
}

size_t parseFrame(std::span<const uint8_t> in, Frame& out) {
  if (in.size() < kFrameHeader) return 0;
  const size_t len = size_t(in[5]) << 8 | in[6];
  if (in.size() < kFrameHeader + len) return 0;
  out.cmd = in[0];
  out.streamId = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
  out.data = in.subspan(kFrameHeader, len);
  return kFrameHeader + len;
}

std::vector<uint8_t> buildAuth(std::string_view password, const PaddingScheme& scheme, uint64_t& rng) {
  auto digest = sha256(asBytes(password));
  uint32_t pad = 0;
  if (scheme.stopCount > 0) {
    auto sizes = scheme.packetSizes(0, rng);
    if (!sizes.empty() && sizes.front() > 0) pad = std::min<uint32_t>(uint32_t(sizes.front()), 0xFFFF);
  }
  std::vector<uint8_t> out(digest.begin(), digest.end());
  out.push_back(uint8_t(pad >> 8));
  out.push_back(uint8_t(pad));
  out.insert(out.end(), pad, 0);
  return out;
}

std::string buildSettings(const PaddingScheme& scheme) {
  return "v=2\nclient=" + std::string(kClientName) + "\npadding-md5=" + scheme.md5Hex;
}

std::string serverText(std::span<const uint8_t> data) {
  constexpr size_t kMaxLogged = 256;
  std::string_view text(reinterpret_cast<const char*>(data.data()), std::min(data.size(), kMaxLogged));
  std::string out = printableText(text);
  if (data.size() > kMaxLogged) out += "...";
  return out;
}

}  // namespace quor::anytls
