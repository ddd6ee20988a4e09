// The REALITY client: the session id of the ClientHello carries a sealed
// note (version, time, short id) only the REALITY server can open.
#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>

#include <cstring>
#include <ctime>

#include "qutls/qutls_internal.h"

namespace qutls {

namespace {

int sealSessionId(qutls_conn* c, const uint8_t* priv, uint8_t* msg, size_t len) {
  if (!priv || len <= 70 || msg[38] != 32) return 0;
  const qutls_ctx* ctx = c->ctx;
  uint8_t shared[32];
  if (!X25519(shared, priv, ctx->realityKey)) return 0;
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  int ok = HKDF(c->realityAuthKey, 32, EVP_sha256(), shared, 32, msg + 6, 20, kInfo, sizeof(kInfo));
  OPENSSL_cleanse(shared, sizeof(shared));
  if (!ok) return 0;
  c->realityAttempted = true;

  uint8_t plain[16] = {};
  std::memcpy(plain, ctx->version, 3);
  uint32_t now = uint32_t(std::time(nullptr));
  plain[4] = uint8_t(now >> 24);
  plain[5] = uint8_t(now >> 16);
  plain[6] = uint8_t(now >> 8);
  plain[7] = uint8_t(now);
  std::memcpy(plain + 8, ctx->shortId, 8);
  std::memset(msg + 39, 0, 32);

  uint8_t sealed[32];
  size_t sealedLen = 0;
  EVP_AEAD_CTX aead;
  ok = EVP_AEAD_CTX_init(&aead, EVP_aead_aes_256_gcm(), c->realityAuthKey, 32, 16, nullptr) &&
       EVP_AEAD_CTX_seal(&aead, sealed, &sealedLen, sizeof(sealed), msg + 26, 12, plain, sizeof(plain), msg, len) &&
       sealedLen == 32;
  EVP_AEAD_CTX_cleanup(&aead);
  OPENSSL_cleanse(plain, sizeof(plain));
  if (!ok) return 0;
  std::memcpy(msg + 39, sealed, 32);
  return 1;
}

int onClientHello(SSL*, const uint8_t* priv, uint8_t* msg, size_t len, void* arg) {
  auto* c = static_cast<qutls_conn*>(arg);
  if (!c) return 0;
  if (!c->ctx->reality) return 1;
  return sealSessionId(c, priv, msg, len);
}

}  // namespace

void installClientHelloHook(SSL* ssl, qutls_conn* conn) { SSL_set_client_hello_callback(ssl, onClientHello, conn); }

}  // namespace qutls
