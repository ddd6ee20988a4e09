// The client's side of Shadowsocks UDP packets: legacy AEAD (a fresh salt
// per packet), 2022 with AES (an AES-hidden separate header and a key per
// session) and 2022 with ChaCha20 (XChaCha20-Poly1305 under the PSK). One
// codec per client session. Replies of 2022 servers pass a sliding window
// of packet ids per server session, so a replayed reply is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/aead.h"
#include "core/endpoint.h"
#include "core/shadowsocks_method.h"
#include "core/ss_udp_body.h"

namespace quor {

class SsUdpClientCodec {
 public:
  static constexpr int64_t kTimestampWindowS = 30;
  static constexpr size_t kServerSessions = 4;

  SsUdpClientCodec(SsMethod method, std::vector<uint8_t> masterKey);
  ~SsUdpClientCodec();

  bool encode(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // False for a packet that fails any check (including a replayed packet id).
  bool decode(std::span<const uint8_t> packet, Endpoint& from, std::vector<uint8_t>& payload);

  uint64_t sessionId() const { return sessionId_; }
  uint64_t nextPacketId() const { return packetId_; }

 private:
  struct ServerSession {
    uint64_t id = 0;
    std::unique_ptr<AeadCipher> cipher;  // AES 2022 only
    PacketIdWindow window;
    uint64_t lastUse = 0;
  };
  ServerSession* findSession(uint64_t id);
  ServerSession& addSession(uint64_t id, std::unique_ptr<AeadCipher> cipher);
  std::unique_ptr<AeadCipher> sessionCipher(uint64_t id) const;

  SsMethod method_;
  std::vector<uint8_t> masterKey_;
  uint64_t sessionId_ = 0;
  uint64_t packetId_ = 0;
  std::unique_ptr<AeadCipher> sendCipher_;    // AES 2022
  std::unique_ptr<AeadCipher> xchacha_;       // ChaCha20 2022
  std::vector<ServerSession> servers_;
  uint64_t useClock_ = 0;
};

}  // namespace quor
