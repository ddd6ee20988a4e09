// The version 6 traffic plan: filler, padding, byte styles, swaps, record
// sizes and where the salt hides, all drawn from the PSK so both ends agree
// without exchanging it. Derived once per proxy and shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quor::snell::v6 {

struct Profile {
  uint64_t seed0 = 0, seed1 = 0, seed2 = 0, seed3 = 0, seed4 = 0, seed5 = 0, seed6 = 0;
  int32_t paddingStyle = 0;
  int32_t padMin = 0;
  int32_t padMax = 0;
  int32_t padLeadRecords = 0;
  int32_t padEvery = 0;
  int32_t padSmallPayload = 0;
  int32_t densityMinPct = 0;
  int32_t densityMaxPct = 0;
  int32_t fillerMin = 0;
  int32_t fillerMax = 0;
  int32_t swapStyle = 0;
  int32_t swapRounds = 0;
  int32_t swapStride = 0;
  int32_t swapOffset = 0;
  int32_t swapBlock = 0;
  int32_t sizeStyle = 0;
  int32_t limitStart = 0;
  int32_t firstRecordCap = 0;
  int32_t limitMax = 0;
  int32_t limitStep = 0;
  int32_t limitJitter = 0;
  int32_t idleResetSeconds = 0;
  int32_t targetStyle = 0;
  int32_t indexedTargets = 0;
  std::array<int32_t, 8> limitTable{};
  std::array<int32_t, 8> targetTable{};
  std::array<int32_t, 8> leadTargetTable{};
  int32_t targetJitter = 0;
  int32_t targetSlackPct = 0;
  int32_t asciiWeight = 0;
  int32_t continuationWeight = 0;
  int32_t leadByteWeight = 0;
  int32_t digitOffset = 0;
  int32_t patternKeyLength = 0;
  int32_t patternGroup = 0;
  int32_t preambleLength = 0;
  int32_t saltMaskFactor = 0;
  int32_t shuffleRounds = 0;

  uint64_t seedFor(uint32_t type) const;
  uint32_t mix(uint32_t type, uint64_t a, uint64_t b) const;
  void fillStream(uint32_t type, uint32_t index, std::span<uint8_t> out) const;
  int32_t fillerLength(uint32_t index) const;
  int32_t paddingLength(uint32_t index, int64_t payload, int64_t filler, int64_t preambleRest,
                        int64_t preamble) const;
  int64_t targetSize(uint32_t index, int64_t wire) const;
  void stylePadding(uint32_t index, std::span<uint8_t> out) const;
  void swapBytes(uint32_t index, std::span<uint8_t> padding, std::span<uint8_t> sealed) const;
  void embedSalt(std::span<const uint8_t, 16> salt, std::span<uint8_t> preamble) const;
  std::array<uint8_t, 16> extractSalt(std::span<const uint8_t> preamble) const;
};

// The index styled bytes of the preamble use.
constexpr uint32_t kPreambleIndex = 0xffffffffu;

Profile deriveProfile(std::span<const uint8_t> psk);
std::vector<uint32_t> shufflePositions(uint64_t seed, int32_t rounds, uint32_t length);

}  // namespace quor::snell::v6
