// How an AnyTLS client shapes the first packets of a session: a padding
// scheme of numbered size lists, the sizes drawn for one packet, and the
// cutting and filling of a packet by such a list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::anytls {

extern const std::string_view kDefaultPaddingScheme;

// The largest padding one waste frame can carry (its length field has 2 bytes).
constexpr uint32_t kMaxWasteData = 65535;

struct PaddingScheme {
  uint32_t stopCount = 0;  // packets 0 .. stopCount-1 are shaped; 0: no padding
  std::vector<std::pair<int32_t, std::string>> lines;
  std::string text;
  std::string md5Hex;

  // The padding-scheme parameter with its keywords (empty/default, off/none/0).
  static PaddingScheme parse(std::string_view text);
  // Scheme text proper; what it does not understand it skips.
  static PaddingScheme parseText(std::string_view text);

  // -1 is a check entry, anything else a chunk size of at least 1.
  std::vector<int32_t> packetSizes(uint32_t index, uint64_t& rng) const;
  // True when every line reads as a size list whose sizes a waste frame can
  // fill: what a scheme sent by the server must be before it is adopted.
  bool valid() const;
};

void splitPacket(std::span<const uint8_t> data, const std::vector<int32_t>& sizes, std::vector<uint8_t>& out,
                 std::vector<uint64_t>& chunks);

uint64_t seedRng();
uint64_t nextRng(uint64_t& state);

}  // namespace quor::anytls
