#include "tunnel/mieru/mieru_codec.h"

#include <algorithm>

#include "core/digest.h"
#include "core/kdf.h"
#include "core/random.h"
#include "core/socks_addr.h"
#include "core/wall_clock.h"

namespace quor::mieru {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool sealNext(MieruCipher& c, std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  bool ok = c.aead->sealWithNonce(c.nonce, plain, {}, out);
  incrementNonce(c);
  return ok;
}

}  // namespace

std::array<uint8_t, 32> hashPassword(std::string_view username, std::string_view password) {
  std::vector<uint8_t> b(password.begin(), password.end());
  b.push_back(0);
  b.insert(b.end(), username.begin(), username.end());
  return sha256(b);
}

std::array<uint8_t, 32> deriveKey(std::span<const uint8_t, 32> hashedPassword, uint64_t unixSeconds) {
  uint64_t r = (unixSeconds + 60) / 120 * 120;
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(r >> (56 - 8 * i));
  auto salt = sha256(be);
  std::array<uint8_t, 32> key{};
  pbkdf2Sha256(hashedPassword, salt, 64, key);
  return key;
}

CipherPtr makeCipher(std::span<const uint8_t, 32> key) {
  auto aead = AeadCipher::create(AeadCipher::XChaCha20Poly1305, key);
  if (!aead) return nullptr;
  auto c = std::make_unique<MieruCipher>();
  c->aead = std::move(aead);
  return c;
}

void incrementNonce(MieruCipher& c) {
  for (size_t i = kNonceLen; i-- > 0;) {
    if (++c.nonce[i] != 0) return;
  }
}

void initNonce(MieruCipher& c, std::string_view username, const TrafficPattern* pattern) {
  fillRandom(c.nonce);
  if (pattern) applyNoncePattern(*pattern, c.nonce);
  if (!username.empty()) {
    std::vector<uint8_t> b(username.begin(), username.end());
    b.insert(b.end(), c.nonce.begin(), c.nonce.begin() + 16);
    auto h = sha256(b);
    std::copy_n(h.begin(), 4, c.nonce.begin() + 20);
  }
}

std::array<uint8_t, kMetadataLen> encodeMetadata(const Metadata& m) {
  std::array<uint8_t, kMetadataLen> b{};
  b[0] = m.type;
  const bool le = isLowEntropyType(m.type);
  if (le) b[1] = m.lowEntropyMode;
  put32(&b[2], m.timestamp);
  put32(&b[6], m.sessionId);
  put32(&b[10], m.seq);
  if (isSessionLayout(m.type)) {
    b[14] = m.status;
    put16(&b[15], m.payloadLen);
    b[17] = m.suffixLen;
  } else if (isDataLayout(m.type)) {
    put32(&b[14], m.ackSeq);
    put16(&b[18], m.window);
    b[20] = m.fragment;
    b[21] = m.prefixLen;
    put16(&b[22], m.payloadLen);
    b[24] = m.suffixLen;
    if (le) {
      put32(&b[25], m.lowEntropyMask);
      put16(&b[29], m.plainLen);
      b[31] = m.maskRotation;
    }
  }
  return b;
}

bool parseMetadata(std::span<const uint8_t> b, Metadata& m) {
  if (b.size() < kMetadataLen) return false;
  Metadata r;
  r.type = b[0];
  r.timestamp = get32(&b[2]);
  r.sessionId = get32(&b[6]);
  r.seq = get32(&b[10]);
  if (isSessionLayout(r.type)) {
    r.status = b[14];
    r.payloadLen = get16(&b[15]);
    r.suffixLen = b[17];
  } else if (isDataLayout(r.type)) {
    r.ackSeq = get32(&b[14]);
    r.window = get16(&b[18]);
    r.fragment = b[20];
    r.prefixLen = b[21];
    r.payloadLen = get16(&b[22]);
    r.suffixLen = b[24];
    if (isLowEntropyType(r.type)) {
      r.lowEntropyMode = b[1];
      r.lowEntropyMask = get32(&b[25]);
      r.plainLen = get16(&b[29]);
      r.maskRotation = b[31];
    }
  } else {
    return false;
  }
  m = r;
  return true;
}

bool encodeSegment(MieruCipher& send, bool withNonce, Metadata& m, std::span<const uint8_t> payload,
                   std::vector<uint8_t>& out, const TrafficPattern& pattern) {
  const bool lowEntropy = isLowEntropyType(m.type) && !payload.empty();
  m.payloadLen = static_cast<uint16_t>(payload.size());
  m.timestamp = timestampMinutes(unixSeconds());
  if (lowEntropy) {
    m.lowEntropyMode = static_cast<uint8_t>(pattern.lowEntropyMode);
    m.lowEntropyMask = lowEntropyMask(pattern.lowEntropyMode);
    m.maskRotation = static_cast<uint8_t>(pattern.maskRotation);
    m.plainLen = static_cast<uint16_t>(payload.size());
    m.payloadLen = static_cast<uint16_t>(lowEntropyEncodedLength(payload.size(), pattern.lowEntropyMode));
  }
  std::vector<uint8_t> prefix, suffix;
  if (isSessionLayout(m.type)) {
    appendSessionPadding(pattern, payload.size() + 64, suffix);
  } else {
    appendRandomPadding(pattern.maxMiddlePadding, prefix);
    appendRandomPadding(pattern.maxEndPadding, suffix);
  }
  m.prefixLen = static_cast<uint8_t>(prefix.size());
  m.suffixLen = static_cast<uint8_t>(suffix.size());
  if (withNonce) out.insert(out.end(), send.nonce.begin(), send.nonce.end());
  auto meta = encodeMetadata(m);
  if (!sealNext(send, meta, out)) return false;
  out.insert(out.end(), prefix.begin(), prefix.end());
  if (!payload.empty()) {
    if (!lowEntropy) {
      if (!sealNext(send, payload, out)) return false;
    } else {
      std::vector<uint8_t> sealed;
      if (!sealNext(send, payload, sealed)) return false;
      lowEntropyEncode(std::span<const uint8_t>(sealed).first(payload.size()), m.lowEntropyMode, m.lowEntropyMask,
                       m.maskRotation, pattern.fillBit, out);
      out.insert(out.end(), sealed.end() - kTagLen, sealed.end());
    }
  }
  out.insert(out.end(), suffix.begin(), suffix.end());
  return true;
}

bool openNext(MieruCipher& c, std::span<const uint8_t> sealed, std::vector<uint8_t>& out) {
  bool ok = sealed.size() >= kTagLen && c.aead->openWithNonce(c.nonce, sealed, {}, out);
  incrementNonce(c);
  return ok;
}

void writeSocksRequest(std::vector<uint8_t>& out, uint8_t command, const Endpoint& target) {
  out.push_back(0x05);
  out.push_back(command);
  out.push_back(0x00);
  writeSocksAddr(out, target);
}

int64_t parseSocksReply(std::span<const uint8_t> b, uint8_t& rep) {
  if (b.size() < 3) return 0;
  if (b[0] != 0x05) return -1;
  rep = b[1];
  Endpoint ignored;
  int64_t n = readSocksAddr(b.subspan(3), ignored);
  return n <= 0 ? n : n + 3;
}

void writeUdpFrame(std::vector<uint8_t>& out, const Endpoint& peer, std::span<const uint8_t> payload) {
  const size_t l = peer.socksAddrSize() + payload.size() + 3;
  out.push_back(0x00);
  out.push_back(static_cast<uint8_t>(l >> 8));
  out.push_back(static_cast<uint8_t>(l));
  out.insert(out.end(), 3, 0x00);
  writeSocksAddr(out, peer);
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(0xff);
}

int64_t parseUdpFrame(std::span<const uint8_t> b, Endpoint& peer, std::span<const uint8_t>& payload) {
  if (b.size() < 3) return 0;
  if (b[0] != 0x00) return -1;
  const size_t l = get16(&b[1]);
  if (b.size() < l + 4) return 0;
  if (b[l + 3] != 0xff || l < 4 || b[3] || b[4] || b[5]) return -1;
  Endpoint from;
  int64_t n = readSocksAddr(b.subspan(6, l - 3), from);
  if (n <= 0) return -1;
  peer = std::move(from);
  payload = b.subspan(6 + static_cast<size_t>(n), l - 3 - static_cast<size_t>(n));
  return static_cast<int64_t>(l + 4);
}

}  // namespace quor::mieru
