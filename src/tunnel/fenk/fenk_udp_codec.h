// The Fenk UDP carrier's wire: the sealed hello and reply that carry the
// Noise handshake and the payload limit, and the session datagrams with a
// protected 64-bit counter and a replay window.
#pragma once

#include <cstdint>

#include "tunnel/fenk/fenk_keys.h"
#include "tunnel/fenk/fenk_noise.h"
#include "tunnel/fenk/fenk_records.h"

namespace quor::fenk {

namespace udp {
inline constexpr uint8_t kData = 17;
inline constexpr uint8_t kPing = 18;
inline constexpr uint8_t kPong = 19;
inline constexpr size_t kOverhead = 27;  // counter, type, length, tag
inline constexpr size_t kPingOverhead = 35;
inline constexpr uint16_t kMinLimit = 1232;
inline constexpr size_t kMinReply = 98;
inline constexpr size_t kMaxReply = 512;
}  // namespace udp

Bytes udpHelloAad(std::string_view carrierLabel, Direction dir);
Bytes sealUdpHello(const CarrierKeys& keys, Direction dir, ByteSpan nonce, ByteSpan body);
// Opens a sealed hello or reply of `dir` into out.
bool openUdpHello(const CarrierKeys& keys, Direction dir, ByteSpan sealed, Bytes& out);
Bytes buildUdpHello(const CarrierKeys& keys, const UserKeys& user, int64_t clientTime, uint16_t requestedLimit,
                    Rng& rng, NoiseState& noise);
// 0 session keys made, 1 not a valid reply (ignore it), 2 granted limit out of range.
int openUdpReply(const CarrierKeys& keys, const NoiseState& noise, ByteSpan reply, size_t helloLen,
                 uint16_t requestedLimit, DirectionKeys& c2s, DirectionKeys& s2c, int64_t& serverTime,
                 uint16_t& granted);

uint64_t headerMask(const Key& headerKey, const uint8_t* sample16);

class ReplayWindow {
 public:
  // Whether c may still be accepted.
  bool fresh(uint64_t c) const;
  void add(uint64_t c);

 private:
  bool bit(uint64_t c) const { return bits_[(c / 64) % 16] >> (c % 64) & 1; }
  void set(uint64_t c) { bits_[(c / 64) % 16] |= uint64_t(1) << (c % 64); }
  void clear(uint64_t c) { bits_[(c / 64) % 16] &= ~(uint64_t(1) << (c % 64)); }
  bool init_ = false;
  uint64_t highest_ = 0;
  uint64_t bits_[16] = {};
};

class DatagramSealer {
 public:
  explicit DatagramSealer(const DirectionKeys& keys);
  // Empty when refused (body over 65535, 2^32 datagrams sent, no context).
  Bytes seal(uint8_t type, ByteSpan body, size_t padding);

 private:
  AeadPtr aead_;
  Key headerKey_;
  uint64_t counter_ = 0;
};

class DatagramOpener {
 public:
  explicit DatagramOpener(const DirectionKeys& keys);
  // True for an authentic datagram not seen yet; body valid until the next call.
  bool open(ByteSpan datagram, uint64_t& counter, uint8_t& type, ByteSpan& body);
  ReplayWindow& window() { return window_; }

 private:
  AeadPtr aead_;
  Key headerKey_;
  ReplayWindow window_;
  Bytes plain_;
};

}  // namespace quor::fenk
