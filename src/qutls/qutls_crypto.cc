// The engine's primitives: AEAD contexts, single AES blocks, ChaCha20,
// BLAKE2b-256, X25519 and random bytes.
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/blake2.h>
#include <openssl/chacha.h>
#include <openssl/curve25519.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include "qutls/qutls.h"

struct qutls_aead {
  EVP_AEAD_CTX* ctx;
  size_t nonce_len;
};

namespace {

constexpr size_t kTagLen = 16;

const EVP_AEAD* aeadOf(int32_t kind) {
  switch (kind) {
    case 1: return EVP_aead_aes_128_gcm();
    case 2: return EVP_aead_aes_192_gcm();
    case 3: return EVP_aead_aes_256_gcm();
    case 4: return EVP_aead_chacha20_poly1305();
    case 5: return EVP_aead_xchacha20_poly1305();
    default: return nullptr;
  }
}

}  // namespace

qutls_aead* qutls_aead_new(int32_t kind, const uint8_t* key, size_t key_len) {
  const EVP_AEAD* alg = aeadOf(kind);
  if (!alg || !key || key_len != EVP_AEAD_key_length(alg)) return nullptr;
  EVP_AEAD_CTX* ctx = EVP_AEAD_CTX_new(alg, key, key_len, kTagLen);
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  return new qutls_aead{ctx, EVP_AEAD_nonce_length(alg)};
}

void qutls_aead_free(qutls_aead* aead) {
  if (!aead) return;
  EVP_AEAD_CTX_free(aead->ctx);
  delete aead;
}

size_t qutls_aead_nonce_len(int32_t kind) {
  if (kind >= 1 && kind <= 4) return 12;
  return kind == 5 ? 24 : 0;
}

int qutls_aead_seal(const qutls_aead* aead, const uint8_t* nonce, const uint8_t* in, size_t in_len,
                    const uint8_t* ad, size_t ad_len, uint8_t* out, size_t* out_len) {
  if (!aead || !nonce || !out || !out_len || (!in && in_len) || (!ad && ad_len)) return -2;
  size_t written = 0;
  if (!EVP_AEAD_CTX_seal(aead->ctx, out, &written, in_len + kTagLen, nonce, aead->nonce_len, in, in_len, ad,
                         ad_len)) {
    ERR_clear_error();
    return -2;
  }
  *out_len = written;
  return 0;
}

int qutls_aead_open(const qutls_aead* aead, const uint8_t* nonce, const uint8_t* in, size_t in_len,
                    const uint8_t* ad, size_t ad_len, uint8_t* out, size_t* out_len) {
  if (!aead || !nonce || !out || !out_len || !in || in_len < kTagLen || (!ad && ad_len)) return -2;
  size_t written = 0;
  if (!EVP_AEAD_CTX_open(aead->ctx, out, &written, in_len - kTagLen, nonce, aead->nonce_len, in, in_len, ad,
                         ad_len)) {
    ERR_clear_error();
    return -2;
  }
  *out_len = written;
  return 0;
}

int qutls_random(uint8_t* buf, size_t len) {
  if (!buf) return -2;
  if (len == 0) return 0;
  return RAND_bytes(buf, len) == 1 ? 0 : -2;
}

namespace {

bool aesKey(const uint8_t* key, size_t len, bool encrypt, AES_KEY* out) {
  if (!key || (len != 16 && len != 24 && len != 32)) return false;
  unsigned bits = unsigned(len * 8);
  return (encrypt ? AES_set_encrypt_key(key, bits, out) : AES_set_decrypt_key(key, bits, out)) == 0;
}

}  // namespace

int qutls_aes_encrypt_block(const uint8_t* key, size_t key_len, const uint8_t in[16], uint8_t out[16]) {
  AES_KEY k;
  if (!in || !out || !aesKey(key, key_len, true, &k)) return -2;
  AES_encrypt(in, out, &k);
  OPENSSL_cleanse(&k, sizeof(k));
  return 0;
}

int qutls_aes_decrypt_block(const uint8_t* key, size_t key_len, const uint8_t in[16], uint8_t out[16]) {
  AES_KEY k;
  if (!in || !out || !aesKey(key, key_len, false, &k)) return -2;
  AES_decrypt(in, out, &k);
  OPENSSL_cleanse(&k, sizeof(k));
  return 0;
}

int qutls_chacha20(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t* in,
                   size_t len, uint8_t* out) {
  if (!key || !nonce || (len && (!in || !out))) return -2;
  if (len) CRYPTO_chacha_20(out, in, len, key, nonce, counter);
  return 0;
}

int qutls_blake2b256(const uint8_t* data, size_t len, uint8_t out[32]) {
  if (!out || (!data && len)) return -2;
  static const uint8_t kEmpty = 0;
  BLAKE2B256(data ? data : &kEmpty, len, out);
  return 0;
}

int qutls_x25519(const uint8_t priv[32], const uint8_t peer[32], uint8_t out[32]) {
  if (!priv || !peer || !out) return -2;
  return X25519(out, priv, peer) == 1 ? 0 : -2;
}

int qutls_x25519_public(const uint8_t priv[32], uint8_t out[32]) {
  if (!priv || !out) return -2;
  X25519_public_from_private(out, priv);
  return 0;
}
