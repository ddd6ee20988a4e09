#include "proxy/shadowsocks/ss_udp_codec.h"

#include <cstring>

#include "core/blake3.h"
#include "core/random.h"
#include "core/socks_addr.h"
#include "core/wall_clock.h"

namespace quor {

namespace {

constexpr size_t kUdpTag = AeadCipher::kTagLen;

bool fresh(uint64_t ts) {
  int64_t d = int64_t(ts) - int64_t(unixSeconds());
  return d <= SsUdpClientCodec::kTimestampWindowS && d >= -SsUdpClientCodec::kTimestampWindowS;
}

// Type 0, timestamp, no padding, the target, the payload.
void appendRequestBody(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& body) {
  body.push_back(0);
  ss::appendU64BE(body, unixSeconds());
  body.push_back(0);
  body.push_back(0);
  writeSocksAddr(body, target);
  body.insert(body.end(), payload.begin(), payload.end());
}

}  // namespace

SsUdpClientCodec::SsUdpClientCodec(SsMethod method, std::vector<uint8_t> masterKey)
    : method_(std::move(method)), masterKey_(std::move(masterKey)) {
  if (!method_.is2022) return;
  uint8_t id[8];
  fillRandom(id);
  sessionId_ = ss::readU64BE(id);
  if (method_.isAes2022) {
    sendCipher_ = sessionCipher(sessionId_);
  } else {
    xchacha_ = AeadCipher::create(AeadCipher::XChaCha20Poly1305, masterKey_);
  }
}

SsUdpClientCodec::~SsUdpClientCodec() = default;

std::unique_ptr<AeadCipher> SsUdpClientCodec::sessionCipher(uint64_t id) const {
  std::vector<uint8_t> material(masterKey_);
  ss::appendU64BE(material, id);
  std::vector<uint8_t> subkey(method_.keyLength);
  blake3::deriveKey("shadowsocks 2022 session subkey", material, subkey);
  return AeadCipher::create(method_.kind, subkey);
}

bool SsUdpClientCodec::encode(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  out.clear();
  if (!isCarriableTarget(target)) return false;
  if (!method_.is2022) {
    out.resize(method_.saltLength);
    fillRandom(out);
    std::vector<uint8_t> subkey(method_.keyLength);
    method_.sessionSubkey(masterKey_, out, subkey);
    auto cipher = AeadCipher::create(method_.kind, subkey);
    if (!cipher) return false;
    std::vector<uint8_t> body;
    writeSocksAddr(body, target);
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> nonce(cipher->nonceLength(), 0);
    return cipher->sealWithNonce(nonce, body, {}, out);
  }
  std::vector<uint8_t> body;
  if (!method_.isAes2022) {
    if (!xchacha_) return false;
    uint8_t nonce[24];
    fillRandom(nonce);
    ss::appendU64BE(body, sessionId_);
    ss::appendU64BE(body, packetId_++);
    appendRequestBody(target, payload, body);
    out.assign(nonce, nonce + 24);
    return xchacha_->sealWithNonce(nonce, body, {}, out);
  }
  if (!sendCipher_) return false;
  std::vector<uint8_t> header;
  ss::appendU64BE(header, sessionId_);
  ss::appendU64BE(header, packetId_++);
  appendRequestBody(target, payload, body);
  out.resize(16);
  if (!ss::aesEncryptBlock(masterKey_, header.data(), out.data())) return false;
  return sendCipher_->sealWithNonce({header.data() + 4, 12}, body, {}, out);
}

SsUdpClientCodec::ServerSession* SsUdpClientCodec::findSession(uint64_t id) {
  for (auto& s : servers_)
    if (s.id == id) return &s;
  return nullptr;
}

SsUdpClientCodec::ServerSession& SsUdpClientCodec::addSession(uint64_t id, std::unique_ptr<AeadCipher> cipher) {
  if (servers_.size() >= kServerSessions) {
    auto oldest = servers_.begin();
    for (auto it = servers_.begin(); it != servers_.end(); ++it)
      if (it->lastUse < oldest->lastUse) oldest = it;
    servers_.erase(oldest);
  }
  servers_.push_back({id, std::move(cipher), {}, 0});
  return servers_.back();
}

bool SsUdpClientCodec::decode(std::span<const uint8_t> packet, Endpoint& from, std::vector<uint8_t>& payload) {
  if (!method_.is2022) {
    const size_t salt = method_.saltLength;
    if (packet.size() < salt + kUdpTag) return false;
    std::vector<uint8_t> subkey(method_.keyLength);
    method_.sessionSubkey(masterKey_, packet.first(salt), subkey);
    auto cipher = AeadCipher::create(method_.kind, subkey);
    if (!cipher) return false;
    std::vector<uint8_t> body;
    std::vector<uint8_t> nonce(cipher->nonceLength(), 0);
    if (!cipher->openWithNonce(nonce, packet.subspan(salt), {}, body)) return false;
    Endpoint ep;
    int64_t n = readSocksAddr(body, ep);
    if (n <= 0) return false;
    from = std::move(ep);
    payload.assign(body.begin() + n, body.end());
    return true;
  }
  std::vector<uint8_t> body;
  uint64_t serverId = 0, serverPacket = 0;
  size_t offset = 0;
  std::unique_ptr<AeadCipher> newCipher;
  if (!method_.isAes2022) {
    if (!xchacha_ || packet.size() < 40) return false;
    if (!xchacha_->openWithNonce(packet.first(24), packet.subspan(24), {}, body)) return false;
    if (body.size() < 33 || body[16] != 1) return false;
    serverId = ss::readU64BE(body.data());
    serverPacket = ss::readU64BE(body.data() + 8);
    if (!fresh(ss::readU64BE(body.data() + 17)) || ss::readU64BE(body.data() + 25) != sessionId_) return false;
    offset = 33;
  } else {
    if (packet.size() < 32) return false;
    uint8_t header[16];
    if (!ss::aesDecryptBlock(masterKey_, packet.data(), header)) return false;
    serverId = ss::readU64BE(header);
    serverPacket = ss::readU64BE(header + 8);
    AeadCipher* cipher = nullptr;
    if (ServerSession* s = findSession(serverId)) {
      cipher = s->cipher.get();
    } else {
      newCipher = sessionCipher(serverId);
      cipher = newCipher.get();
    }
    if (!cipher || !cipher->openWithNonce({header + 4, 12}, packet.subspan(16), {}, body)) return false;
    if (body.size() < 17 || body[0] != 1) return false;
    if (!fresh(ss::readU64BE(body.data() + 1)) || ss::readU64BE(body.data() + 9) != sessionId_) return false;
    offset = 17;
  }
  Endpoint ep;
  std::span<const uint8_t> rest;
  if (!ss::readUdpBody(body, offset, ep, rest)) return false;
  // Only an authenticated packet may create a session or move its window.
  ServerSession* s = findSession(serverId);
  if (!s) s = &addSession(serverId, std::move(newCipher));
  if (!s->window.accept(serverPacket)) return false;
  s->lastUse = ++useClock_;
  from = std::move(ep);
  payload.assign(rest.begin(), rest.end());
  return true;
}

}  // namespace quor
