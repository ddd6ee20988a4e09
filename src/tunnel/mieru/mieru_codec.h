// Mieru framing: the hashed password, the time-derived session key, the
// XChaCha20-Poly1305 cipher with its explicit big-endian counter nonce, the
// 32-byte segment metadata, whole segments, and the request, reply and UDP
// frame carried inside a session.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/aead.h"
#include "core/endpoint.h"
#include "tunnel/mieru/mieru_pattern.h"

namespace quor::mieru {

constexpr size_t kNonceLen = 24;
constexpr size_t kTagLen = 16;
constexpr size_t kMetadataLen = 32;
constexpr size_t kSealedMetadataLen = kMetadataLen + kTagLen;

enum SegmentType : uint8_t {
  OpenRequest = 2,
  OpenResponse = 3,
  CloseRequest = 4,
  CloseResponse = 5,
  ClientData = 6,
  ServerData = 7,
  ClientControl = 8,
  ServerControl = 9,
  ClientDataLowEntropy = 10,
  ServerDataLowEntropy = 11,
};
inline bool isSessionLayout(uint8_t t) { return t >= 2 && t <= 5; }
inline bool isDataLayout(uint8_t t) { return t >= 6 && t <= 11; }
inline bool isLowEntropyType(uint8_t t) { return t == 10 || t == 11; }

struct Metadata {
  uint8_t type = 0;
  uint32_t timestamp = 0;  // Unix minutes
  uint32_t sessionId = 0;
  uint32_t seq = 0;
  uint8_t status = 0;
  uint32_t ackSeq = 0;
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t prefixLen = 0;
  uint16_t payloadLen = 0;
  uint8_t suffixLen = 0;
  uint8_t lowEntropyMode = 0;
  uint32_t lowEntropyMask = 0;
  uint16_t plainLen = 0;
  uint8_t maskRotation = 0;
};

struct MieruCipher {
  std::unique_ptr<AeadCipher> aead;
  std::array<uint8_t, kNonceLen> nonce{};
};
using CipherPtr = std::unique_ptr<MieruCipher>;

std::array<uint8_t, 32> hashPassword(std::string_view username, std::string_view password);
std::array<uint8_t, 32> deriveKey(std::span<const uint8_t, 32> hashedPassword, uint64_t unixSeconds);
CipherPtr makeCipher(std::span<const uint8_t, 32> key);
// Adds one to the nonce as a 192-bit big-endian counter.
void incrementNonce(MieruCipher& c);
void initNonce(MieruCipher& c, std::string_view username, const TrafficPattern* pattern);

std::array<uint8_t, kMetadataLen> encodeMetadata(const Metadata& m);
bool parseMetadata(std::span<const uint8_t> bytes, Metadata& m);

// Appends one whole segment; fills timestamp, lengths and low-entropy fields.
bool encodeSegment(MieruCipher& send, bool withNonce, Metadata& m, std::span<const uint8_t> payload,
                   std::vector<uint8_t>& out, const TrafficPattern& pattern);
// Opens one sealed block with the current nonce, then increments it.
bool openNext(MieruCipher& c, std::span<const uint8_t> sealed, std::vector<uint8_t>& out);

void writeSocksRequest(std::vector<uint8_t>& out, uint8_t command, const Endpoint& target);
// Reply length, 0 while incomplete, -1 when malformed.
int64_t parseSocksReply(std::span<const uint8_t> bytes, uint8_t& rep);

void writeUdpFrame(std::vector<uint8_t>& out, const Endpoint& peer, std::span<const uint8_t> payload);
// Frame length, 0 while incomplete, -1 when malformed.
int64_t parseUdpFrame(std::span<const uint8_t> bytes, Endpoint& peer, std::span<const uint8_t>& payload);

// The metadata timestamp for a time in Unix seconds.
inline uint32_t timestampMinutes(uint64_t unixSeconds) { return static_cast<uint32_t>(unixSeconds / 60); }

}  // namespace quor::mieru
