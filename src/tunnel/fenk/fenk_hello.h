// The stream carriers' client hello and server reply, and the target
// address every Fenk carrier names its destinations with.
#pragma once

#include <cstdint>
#include <optional>

#include "core/endpoint.h"
#include "tunnel/fenk/fenk_keys.h"
#include "tunnel/fenk/fenk_noise.h"

namespace quor::fenk {

inline constexpr size_t kHelloHeader = 26;  // nonce and masked length
inline constexpr size_t kMaxHelloCipher = 998;
inline constexpr size_t kMinReplyCipher = 72;
inline constexpr int64_t kClockWarnSeconds = 30;

// Appends the SOCKS address form; false (nothing appended) for port 0, an
// empty address, or a host name that is not 1..253 host-name bytes.
bool encodeTarget(Bytes& out, const Endpoint& target);

Bytes streamHelloAad(std::string_view carrierLabel, Direction dir, const uint8_t maskedLen[2]);
bool sealStreamHello(Bytes& out, const CarrierKeys& keys, Direction dir, ByteSpan nonce, ByteSpan body);
Bytes buildStreamHello(const CarrierKeys& keys, const UserKeys& user, const std::optional<Endpoint>& target,
                       int64_t clientTime, Rng& rng, NoiseState& noise);
// The ciphertext length of a hello whose first 26 bytes are `received`;
// 0 when fewer are there or it lies outside [minimum, 998].
size_t readHelloLength(const CarrierKeys& keys, Direction dir, ByteSpan received, size_t minimum);
bool openStreamReply(const CarrierKeys& keys, Direction dir, ByteSpan header, ByteSpan cipher, Bytes& out);
// Reads Noise message 2, splits, derives both directions' keys; logs the
// clock warning when the server's time is off by more than 30 s.
bool acceptServerReply(const CarrierKeys& keys, NoiseState& noise, ByteSpan message, DirectionKeys& c2s,
                       DirectionKeys& s2c, int64_t& serverTime);
// The warning of the clock check (local time in seconds).
void checkServerClock(int64_t serverTime, int64_t localTime);

uint16_t readU16(const uint8_t* p);
int64_t readI64(const uint8_t* p);
void appendU16(Bytes& out, uint16_t v);
void appendI64(Bytes& out, int64_t v);

}  // namespace quor::fenk
