#include "tunnel/fenk/fenk_noise.h"

#include <cstring>

#include "core/hmac.h"
#include "qutls/qutls.h"
#include "tunnel/fenk/fenk_keys.h"

namespace quor::fenk {

namespace {

constexpr std::string_view kProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
constexpr int32_t kChaChaPoly = 4;


bool chachaPoly(bool seal, const Key& key, uint64_t n, ByteSpan ad, ByteSpan in, Bytes& out) {
  qutls_aead* a = qutls_aead_new(kChaChaPoly, key.data(), key.size());
  if (!a) return false;
  uint8_t nonce[12];
  counterNonce(n, nonce);
  const size_t base = out.size();
  out.resize(base + in.size() + 16);
  size_t len = 0;
  int rc = seal ? qutls_aead_seal(a, nonce, in.data(), in.size(), ad.data(), ad.size(), out.data() + base, &len)
                : qutls_aead_open(a, nonce, in.data(), in.size(), ad.data(), ad.size(), out.data() + base, &len);
  qutls_aead_free(a);
  out.resize(rc == 0 ? base + len : base);
  return rc == 0;
}

}  // namespace

void NoiseState::initialize(ByteSpan prologue) {
  h = sha256(asBytes(kProtocolName));
  ck = h;
  k = {};
  n = 0;
  hasKey = false;
  mixHash(prologue);
}

void NoiseState::mixHash(ByteSpan data) {
  Bytes buf(h.begin(), h.end());
  buf.insert(buf.end(), data.begin(), data.end());
  h = sha256(buf);
}

void NoiseState::noiseHkdf(const Key& ck, ByteSpan input, Key* o1, Key* o2, Key* o3) {
  const auto temp = hmacSha256(ck, input);
  const uint8_t one = 1;
  const Key out1 = hmacSha256(temp, ByteSpan(&one, 1));
  uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 2;
  const Key out2 = hmacSha256(temp, ByteSpan(buf, 33));
  if (o3) {
    std::memcpy(buf, out2.data(), 32);
    buf[32] = 3;
    *o3 = hmacSha256(temp, ByteSpan(buf, 33));
  }
  if (o1) *o1 = out1;
  if (o2) *o2 = out2;
}

void NoiseState::mixKey(ByteSpan input) {
  noiseHkdf(ck, input, &ck, &k, nullptr);
  n = 0;
  hasKey = true;
}

bool NoiseState::encryptAndHash(ByteSpan plaintext, Bytes& out) {
  const size_t base = out.size();
  if (!chachaPoly(true, k, n, h, plaintext, out)) return false;
  ++n;
  mixHash(ByteSpan(out.data() + base, out.size() - base));
  return true;
}

bool NoiseState::decryptAndHash(ByteSpan ciphertext, Bytes& out) {
  if (ciphertext.size() < 16) return false;
  if (!chachaPoly(false, k, n, h, ciphertext, out)) return false;
  ++n;
  mixHash(ciphertext);
  return true;
}

Bytes NoiseState::writeFirst(ByteSpan prologue, const Key& psk, const Key& ephemeral, ByteSpan payload) {
  initialize(prologue);
  e = ephemeral;
  Key tempH, tempK;
  noiseHkdf(ck, psk, &ck, &tempH, &tempK);
  mixHash(tempH);
  k = tempK;
  n = 0;
  hasKey = true;
  Bytes msg(32);
  if (qutls_x25519_public(e.data(), msg.data()) != 0) return {};
  mixHash(msg);
  mixKey(msg);  // a psk pattern mixes e into the key as well
  if (!encryptAndHash(payload, msg)) return {};
  return msg;
}

bool NoiseState::readSecond(ByteSpan message, Bytes& payload) {
  if (message.size() < 48) return false;
  const ByteSpan re = message.first(32);
  mixHash(re);
  mixKey(re);
  Key dh{};
  if (qutls_x25519(e.data(), re.data(), dh.data()) != 0) return false;
  mixKey(dh);
  payload.clear();
  return decryptAndHash(message.subspan(32), payload);
}

void NoiseState::split(Key& k1, Key& k2) const { noiseHkdf(ck, {}, &k1, &k2, nullptr); }

}  // namespace quor::fenk
