#include "core/aead.h"

#include <cstring>

#include "qutls/qutls.h"

namespace quor {

size_t AeadCipher::keyLength(int32_t kind) {
  switch (kind) {
    case Aes128Gcm: return 16;
    case Aes192Gcm: return 24;
    case Aes256Gcm:
    case ChaCha20Poly1305:
    case XChaCha20Poly1305: return 32;
    default: return 0;
  }
}

std::unique_ptr<AeadCipher> AeadCipher::create(int32_t kind, std::span<const uint8_t> key) {
  size_t want = keyLength(kind);
  if (want == 0 || key.size() != want) return nullptr;
  qutls_aead* ctx = qutls_aead_new(kind + 1, key.data(), key.size());
  if (!ctx) return nullptr;
  size_t nonceLen = qutls_aead_nonce_len(kind + 1);
  if (nonceLen == 0 || nonceLen > sizeof(nonce_)) {
    qutls_aead_free(ctx);
    return nullptr;
  }
  return std::unique_ptr<AeadCipher>(new AeadCipher(ctx, nonceLen));
}

AeadCipher::AeadCipher(qutls_aead* ctx, size_t nonceLen) : ctx_(ctx), nonceLen_(nonceLen) {}

AeadCipher::~AeadCipher() { qutls_aead_free(ctx_); }

void incrementNonce(std::span<uint8_t> nonce) {
  for (uint8_t& b : nonce) {
    if (++b != 0) break;
  }
}

bool AeadCipher::sealInto(std::span<const uint8_t> in, uint8_t* out) {
  size_t n = 0;
  if (qutls_aead_seal(ctx_, nonce_, in.data(), in.size(), nullptr, 0, out, &n) != 0) return false;
  increment();
  return true;
}

bool AeadCipher::openInto(std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < kTagLen) return false;
  size_t n = 0;
  uint8_t dummy;
  if (qutls_aead_open(ctx_, nonce_, in.data(), in.size(), nullptr, 0, out ? out : &dummy, &n) != 0) return false;
  increment();
  return true;
}

namespace {

bool sealAppend(qutls_aead* ctx, const uint8_t* nonce, std::span<const uint8_t> in, std::span<const uint8_t> ad,
                std::vector<uint8_t>& out) {
  size_t old = out.size();
  out.resize(old + in.size() + AeadCipher::kTagLen);
  size_t n = 0;
  if (qutls_aead_seal(ctx, nonce, in.data(), in.size(), ad.empty() ? nullptr : ad.data(), ad.size(),
                      out.data() + old, &n) != 0) {
    out.resize(old);
    return false;
  }
  out.resize(old + n);
  return true;
}

bool openAppend(qutls_aead* ctx, const uint8_t* nonce, std::span<const uint8_t> in, std::span<const uint8_t> ad,
                std::vector<uint8_t>& out) {
  if (in.size() < AeadCipher::kTagLen) return false;
  size_t old = out.size();
  // One spare byte so the output pointer is valid for an empty plaintext.
  out.resize(old + in.size() - AeadCipher::kTagLen + 1);
  size_t n = 0;
  if (qutls_aead_open(ctx, nonce, in.data(), in.size(), ad.empty() ? nullptr : ad.data(), ad.size(),
                      out.data() + old, &n) != 0) {
    out.resize(old);
    return false;
  }
  out.resize(old + n);
  return true;
}

}  // namespace

bool AeadCipher::seal(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (!sealAppend(ctx_, nonce_, in, {}, out)) return false;
  increment();
  return true;
}

bool AeadCipher::open(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (!openAppend(ctx_, nonce_, in, {}, out)) return false;
  increment();
  return true;
}

bool AeadCipher::sealWithNonce(std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                               std::span<const uint8_t> ad, std::vector<uint8_t>& out) {
  if (nonce.size() != nonceLen_) return false;
  return sealAppend(ctx_, nonce.data(), in, ad, out);
}

bool AeadCipher::openWithNonce(std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                               std::span<const uint8_t> ad, std::vector<uint8_t>& out) {
  if (nonce.size() != nonceLen_) return false;
  return openAppend(ctx_, nonce.data(), in, ad, out);
}

}  // namespace quor
