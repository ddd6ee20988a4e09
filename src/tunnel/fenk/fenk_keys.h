// The Fenk key schedule: one PSK and a user name give every carrier's hello
// keys, shaping parameters and per-user keys; each session adds two
// direction keys. Also the random source the protocol draws from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::fenk {

// The AEAD nonce of record or packet number n: four zero bytes, then n little-endian.
inline void counterNonce(uint64_t n, uint8_t out[12]) {
  for (int i = 0; i < 4; ++i) out[i] = 0;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using Key = std::array<uint8_t, 32>;

// Fixed labels both ends use; changing any of them breaks the wire.
namespace label {
inline constexpr std::string_view kTcpCarrier = "quor-fenk/v1/tcp";
inline constexpr std::string_view kTlsNoiseCarrier = "quor-fenk/v1/tls-noise";
inline constexpr std::string_view kUdpCarrier = "quor-fenk/v1/udp";
inline constexpr std::string_view kTokenCarrier = "quor-fenk/v1/tok";
inline constexpr std::string_view kUser = "quor-fenk/v1/user";
inline constexpr std::string_view kKid = "quor-fenk/v1/kid";
inline constexpr std::string_view kHelloKey[2] = {"hello-key-cs", "hello-key-sc"};
inline constexpr std::string_view kHelloLen[2] = {"hello-len-c2s", "hello-len-s2c"};
inline constexpr std::string_view kShape = "shape";
inline constexpr std::string_view kNoise = "noise";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kDirection[2] = {"c2s", "s2c"};
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kHeader = "header";
inline constexpr std::string_view kHello = "hello";
inline constexpr char kSeparator = '|';
}  // namespace label

// Direction index: 0 client to server, 1 server to client.
enum Direction : int { kClientToServer = 0, kServerToClient = 1 };

struct ShapeParams {
  int32_t prefixLen = 6;
  int32_t prefixAlphabet = 0;
  int32_t helloMin = 128;
  int32_t helloMax = 288;
  int32_t shapedRecords = 6;
  int32_t recordMin = 600;
  int32_t recordMax = 900;
  int32_t recordSlack = 64;
};

ShapeParams shapeFromKey(const Key& shapeKey);

struct CarrierKeys {
  std::string label;
  Key psk{};
  Key helloKey[2]{};     // by Direction
  Key helloLenKey[2]{};  // by Direction
  Key shapeKey{};
  ShapeParams shape;
};

struct UserKeys {
  Key userKey{};
  std::array<uint8_t, 8> kid{};
  Key noiseKey{};
  Key tokenKey{};
};

struct DirectionKeys {
  Key dataKey{};
  Key headerKey{};
};

Key deriveSubkey(const Key& psk, std::string_view carrierLabel, std::string_view subLabel);
CarrierKeys deriveCarrierKeys(const Key& psk, std::string_view carrierLabel);
UserKeys deriveUserKeys(const CarrierKeys& carrier, std::string_view user);
DirectionKeys deriveDirectionKeys(std::string_view carrierLabel, std::string_view directionTag,
                                  const Key& splitKey, const Key& handshakeHash);

class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
};

// Draws from the system generator, which ends the process rather than hand
// out predictable bytes.
class SystemRng final : public Rng {
 public:
  void fill(std::span<uint8_t> out) override;
};

Rng& systemRng();

// [0, n); no bytes drawn for n <= 1.
uint32_t uniformBelow(Rng& rng, uint32_t n);
// Padding that brings a message of `base` bytes to a uniform length in
// [max(lo, base), hi], or 0..32 bytes when base is already above hi.
int32_t padLength(Rng& rng, int32_t base, int32_t lo, int32_t hi);

std::string base64UrlNoPad(ByteSpan bytes);

}  // namespace quor::fenk
