// The UDP side of the Shadowsocks listener: packet layouts of the legacy AEAD
// and 2022 methods, 2022 sessions with their packet-id windows.
#include "core/blake3.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/random.h"
#include "core/socks_addr.h"
#include "core/wall_clock.h"
#include "inbound/shadowsocks/ss_inbound.h"
#include "core/ss_udp_body.h"

namespace quor {

namespace {

constexpr size_t kUdpTag = AeadCipher::kTagLen;
constexpr size_t kUdpBufferSize = 65536;

bool timestampFresh(uint64_t ts) {
  int64_t drift = static_cast<int64_t>(ts) - static_cast<int64_t>(unixSeconds());
  return drift <= SsInbound::kUdpTimestampWindowS && drift >= -SsInbound::kUdpTimestampWindowS;
}

}  // namespace

std::unique_ptr<AeadCipher> SsInbound::udpSessionCipher(const SsMethod& method, std::span<const uint8_t> key,
                                                        uint64_t sessionId) {
  std::vector<uint8_t> material(key.begin(), key.end());
  ss::appendU64BE(material, sessionId);
  std::vector<uint8_t> subkey(method.keyLength);
  blake3::deriveKey("shadowsocks 2022 session subkey", material, subkey);
  return AeadCipher::create(method.kind, subkey);
}

const SsUdpSession* SsInbound::udpSession(const Endpoint& client) const {
  auto it = udpSessions_.find(client.toString());
  return it == udpSessions_.end() ? nullptr : &it->second;
}

SsUdpSession* SsInbound::createUdpSession(const Endpoint& client, SsUdpSession record) {
  std::string key = client.toString();
  if (udpSessions_.size() >= kMaxUdpSessions && !udpSessions_.count(key)) {
    auto oldest = udpSessions_.begin();
    for (auto it = udpSessions_.begin(); it != udpSessions_.end(); ++it) {
      if (it->second.lastSeenMs < oldest->second.lastSeenMs) oldest = it;
    }
    udpSessions_.erase(oldest);
  }
  uint8_t id[8];
  fillRandom(id);
  record.serverSessionId = ss::readU64BE(id);
  record.serverPacketId = 0;
  if (method_.isAes2022) {
    record.serverCipher = udpSessionCipher(method_, key_, record.serverSessionId);
    if (!record.serverCipher) return nullptr;
  }
  SsUdpSession& slot = udpSessions_[key];
  slot = std::move(record);
  return &slot;
}

bool SsInbound::openLegacyPacket(std::span<const uint8_t> packet, Endpoint& target, std::vector<uint8_t>& payload) {
  const size_t n = method_.saltLength;
  if (packet.size() < n + kUdpTag) return false;
  std::vector<uint8_t> subkey(method_.keyLength);
  method_.sessionSubkey(key_, packet.first(n), subkey);
  auto cipher = AeadCipher::create(method_.kind, subkey);
  if (!cipher) return false;
  std::vector<uint8_t> nonce(cipher->nonceLength(), 0);
  std::vector<uint8_t> plain;
  if (!cipher->openWithNonce(nonce, packet.subspan(n), {}, plain)) return false;
  Endpoint ep;
  int64_t used = readSocksAddr(plain, ep);
  if (used <= 0 || !isCarriableTarget(ep)) return false;
  target = std::move(ep);
  payload.assign(plain.begin() + used, plain.end());
  return true;
}

bool SsInbound::openAes2022Packet(std::span<const uint8_t> packet, const Endpoint& client, Endpoint& target,
                                  std::vector<uint8_t>& payload) {
  if (packet.size() < 32) return false;
  uint8_t header[16];
  if (!ss::aesDecryptBlock(key_, packet.data(), header)) return false;
  const uint64_t sessionId = ss::readU64BE(header);
  const uint64_t packetId = ss::readU64BE(header + 8);
  auto it = udpSessions_.find(client.toString());
  SsUdpSession* session = it != udpSessions_.end() && it->second.clientSessionId == sessionId ? &it->second : nullptr;
  std::unique_ptr<AeadCipher> fresh;
  AeadCipher* cipher = session ? session->clientCipher.get() : nullptr;
  if (!cipher) {
    fresh = udpSessionCipher(method_, key_, sessionId);
    if (!fresh) return false;
    cipher = fresh.get();
  }
  std::vector<uint8_t> plain;
  if (!cipher->openWithNonce({header + 4, 12}, packet.subspan(16), {}, plain)) return false;
  if (plain.size() < 9 || plain[0] != 0) return false;
  if (!timestampFresh(ss::readU64BE(&plain[1]))) return false;
  std::span<const uint8_t> body;
  if (!ss::readUdpBody(plain, 9, target, body)) return false;
  if (!session) {
    SsUdpSession record;
    record.clientSessionId = sessionId;
    record.clientCipher = fresh ? std::move(fresh) : udpSessionCipher(method_, key_, sessionId);
    session = createUdpSession(client, std::move(record));
    if (!session) return false;
  }
  session->lastSeenMs = monotonicMs();
  if (!session->window.accept(packetId)) return false;
  payload.assign(body.begin(), body.end());
  return true;
}

bool SsInbound::openChacha2022Packet(std::span<const uint8_t> packet, const Endpoint& client, Endpoint& target,
                                     std::vector<uint8_t>& payload) {
  if (packet.size() < 40 || !udpCipher_) return false;
  std::vector<uint8_t> plain;
  if (!udpCipher_->openWithNonce(packet.first(24), packet.subspan(24), {}, plain)) return false;
  if (plain.size() < 25 || plain[16] != 0) return false;
  const uint64_t sessionId = ss::readU64BE(&plain[0]);
  const uint64_t packetId = ss::readU64BE(&plain[8]);
  if (!timestampFresh(ss::readU64BE(&plain[17]))) return false;
  std::span<const uint8_t> body;
  if (!ss::readUdpBody(plain, 25, target, body)) return false;
  auto it = udpSessions_.find(client.toString());
  SsUdpSession* session = it != udpSessions_.end() && it->second.clientSessionId == sessionId ? &it->second : nullptr;
  if (!session) {
    SsUdpSession record;
    record.clientSessionId = sessionId;
    session = createUdpSession(client, std::move(record));
    if (!session) return false;
  }
  session->lastSeenMs = monotonicMs();
  if (!session->window.accept(packetId)) return false;
  payload.assign(body.begin(), body.end());
  return true;
}

bool SsInbound::openUdpPacket(std::span<const uint8_t> packet, const Endpoint& client, Endpoint& target,
                              std::vector<uint8_t>& payload) {
  if (!method_.is2022) return openLegacyPacket(packet, target, payload);
  if (method_.isAes2022) return openAes2022Packet(packet, client, target, payload);
  return openChacha2022Packet(packet, client, target, payload);
}

bool SsInbound::sealUdpReply(const Endpoint& client, const Endpoint& source, std::span<const uint8_t> payload,
                             std::vector<uint8_t>& packet) {
  packet.clear();
  if (!method_.is2022) {
    std::vector<uint8_t> salt(method_.saltLength);
    fillRandom(salt);
    std::vector<uint8_t> subkey(method_.keyLength);
    method_.sessionSubkey(key_, salt, subkey);
    auto cipher = AeadCipher::create(method_.kind, subkey);
    if (!cipher) return false;
    std::vector<uint8_t> body;
    writeSocksAddr(body, source);
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> nonce(cipher->nonceLength(), 0);
    packet = salt;
    return cipher->sealWithNonce(nonce, body, {}, packet);
  }
  auto it = udpSessions_.find(client.toString());
  if (it == udpSessions_.end()) return false;
  SsUdpSession& s = it->second;
  const uint64_t packetId = s.serverPacketId++;
  std::vector<uint8_t> body;
  body.push_back(1);
  ss::appendU64BE(body, unixSeconds());
  ss::appendU64BE(body, s.clientSessionId);
  body.push_back(0);
  body.push_back(0);
  writeSocksAddr(body, source);
  body.insert(body.end(), payload.begin(), payload.end());
  if (method_.isAes2022) {
    if (!s.serverCipher) return false;
    std::vector<uint8_t> header;
    ss::appendU64BE(header, s.serverSessionId);
    ss::appendU64BE(header, packetId);
    packet.resize(16);
    if (!ss::aesEncryptBlock(key_, header.data(), packet.data())) return false;
    return s.serverCipher->sealWithNonce({header.data() + 4, 12}, body, {}, packet);
  }
  if (!udpCipher_) return false;
  uint8_t nonce[24];
  fillRandom(nonce);
  std::vector<uint8_t> plain;
  ss::appendU64BE(plain, s.serverSessionId);
  ss::appendU64BE(plain, packetId);
  plain.insert(plain.end(), body.begin(), body.end());
  packet.assign(nonce, nonce + 24);
  return udpCipher_->sealWithNonce(nonce, plain, {}, packet);
}

void SsInbound::sendUdpReply(const Endpoint& client, const Endpoint& source, std::span<const uint8_t> payload) {
  if (!udpSocket_) return;
  std::vector<uint8_t> packet;
  if (!sealUdpReply(client, source, payload, packet)) {
    logDebug("[ss-in] UDP reply assembly for {} failed (session evicted?), dropping", client.toString());
    return;
  }
  udpSocket_->sendTo(packet.data(), packet.size(), client);
}

void SsInbound::onUdpReadable() {
  std::vector<uint8_t> buf(kUdpBufferSize);
  std::weak_ptr<bool> alive = alive_;
  while (udpSocket_) {
    Endpoint from;
    IoResult r = udpSocket_->recvFrom(buf.data(), buf.size(), from);
    if (r.error != Error::Ok) return;
    Endpoint target;
    std::vector<uint8_t> payload;
    if (!openUdpPacket({buf.data(), r.bytes}, from, target, payload)) {
      logDebug("[ss-in] dropping UDP packet that cannot be decrypted or is malformed ({} bytes from {})", r.bytes,
               from.toString());
      continue;
    }
    if (udpSink_) udpSink_(from, target, payload);
    if (alive.expired()) return;
  }
}

}  // namespace quor
