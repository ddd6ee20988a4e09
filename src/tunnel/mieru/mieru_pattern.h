// The traffic pattern of a Mieru outbound: how session segments are split
// and paused, what the first nonce bytes look like, how much padding
// segments carry, and the low-entropy data encoding. It comes from a Base64
// protobuf text; fields the text leaves unset are derived from a seed, so
// one server entry always gets the same shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::mieru {

// The decoded message before range checks; every field is optional.
struct Original {
  std::optional<uint32_t> seed;
  std::optional<bool> widenDefaults;
  struct {
    std::optional<bool> enable;
    std::optional<uint32_t> maxSleepMs;
  } tcpFragment;
  struct {
    std::optional<uint32_t> type, minLen, maxLen;
    std::vector<std::string> customHexStrings;
  } nonce;
  struct {
    std::optional<uint32_t> maxMiddlePaddingLen, maxEndPaddingLen;
  } padding;
  struct {
    std::optional<uint32_t> mode, maskRotation;
  } lowEntropy;
};

struct TrafficPattern {
  bool tcpFragmentEnable = false;
  int32_t tcpFragmentMaxSleepMs = 0;
  int32_t nonceType = 0;  // 0 random, 1 printable, 2 alphabet, 3 custom prefix
  int32_t nonceMinLen = 0, nonceMaxLen = 0;
  std::vector<std::vector<uint8_t>> nonceCustom;
  int32_t maxMiddlePadding = 255;
  int32_t maxEndPadding = 255;
  int32_t lowEntropyMode = 0;  // 0 off, 1..4
  int32_t maskRotation = 0;
  bool fillBit = false;
  bool balanceBits = false;
  int32_t asciiRun = 24;
};
using PatternPtr = std::shared_ptr<const TrafficPattern>;

// `label` is "user@server:port"; on false `error` says why and `out` is
// to be discarded.
bool parseTrafficPattern(std::string_view text, std::string_view label, std::string_view username,
                         TrafficPattern& out, std::string& error);
bool decodeOriginal(std::span<const uint8_t> bytes, Original& out);
// 0..n-1, a pure function of seed and key; 0 when n <= 0.
int32_t deriveChoice(int32_t seed, int32_t n, std::string_view key);

uint32_t uniformRandom(uint32_t n);
int32_t randomPaddingLength(int32_t max);
int32_t appendRandomPadding(int32_t max, std::vector<uint8_t>& v);
void makePrintable(std::span<uint8_t> bytes);

void applyNoncePattern(const TrafficPattern& p, std::span<uint8_t> nonce);
// Suffix padding of a session segment; n is the payload length plus 64.
void appendSessionPadding(const TrafficPattern& p, size_t n, std::vector<uint8_t>& v);

uint32_t lowEntropyMask(int32_t mode);
size_t lowEntropyEncodedLength(size_t len, int32_t mode);
size_t lowEntropyMaxChunk(int32_t mode);
void lowEntropyEncode(std::span<const uint8_t> bytes, int32_t mode, uint32_t mask, int32_t rotation, bool fillBit,
                      std::vector<uint8_t>& out);
bool lowEntropyDecode(std::span<const uint8_t> bytes, size_t plainLen, int32_t mode, uint32_t mask, int32_t rotation,
                      std::vector<uint8_t>& out);

}  // namespace quor::mieru
