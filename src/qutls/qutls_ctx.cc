// Client contexts: trust, ALPN, fingerprint profile, REALITY, ECH, pin.
#include <brotli/decode.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/bytestring.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pool.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstring>
#include <string_view>

#include "qutls/qutls_internal.h"
#include "qutls/qutls_profiles.h"
#include "qutls/qutls_trust.h"

namespace qutls {

// ---- session cache ----

SessionCache::~SessionCache() {
  for (auto& [key, e] : map_) SSL_SESSION_free(e.session);
}

void SessionCache::put(const std::string& key, SSL_SESSION* session) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    SSL_SESSION_free(it->second.session);
    it->second.session = session;
    order_.splice(order_.begin(), order_, it->second.pos);
    return;
  }
  while (map_.size() >= kCapacity) {
    auto last = map_.find(order_.back());
    SSL_SESSION_free(last->second.session);
    map_.erase(last);
    order_.pop_back();
  }
  order_.push_front(key);
  map_.emplace(key, Entry{session, order_.begin()});
}

SSL_SESSION* SessionCache::get(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.session;
}

// ---- parsing ----

std::vector<uint8_t> parseAlpn(const char* text) {
  std::vector<uint8_t> wire;
  if (!text) return wire;
  std::string_view rest(text);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty() && piece.size() <= 255) {
      wire.push_back(uint8_t(piece.size()));
      wire.insert(wire.end(), piece.begin(), piece.end());
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return wire;
}

bool echListUsable(const uint8_t* data, size_t len) {
  CBS in, list;
  CBS_init(&in, data, len);
  if (!CBS_get_u16_length_prefixed(&in, &list) || CBS_len(&in) != 0 || CBS_len(&list) == 0) return false;
  bool usable = false;
  while (CBS_len(&list) > 0) {
    uint16_t version;
    CBS body;
    if (!CBS_get_u16(&list, &version) || !CBS_get_u16_length_prefixed(&list, &body)) return false;
    if (version != 0xfe0d) continue;
    uint8_t configId, maxName;
    uint16_t kem;
    CBS pub, suites, name, exts;
    if (!CBS_get_u8(&body, &configId) || !CBS_get_u16(&body, &kem) || !CBS_get_u16_length_prefixed(&body, &pub) ||
        !CBS_get_u16_length_prefixed(&body, &suites) || !CBS_get_u8(&body, &maxName) ||
        !CBS_get_u8_length_prefixed(&body, &name) || CBS_len(&name) == 0 ||
        !CBS_get_u16_length_prefixed(&body, &exts) || CBS_len(&body) != 0) {
      return false;
    }
    if (kem != 0x0020) continue;
    while (CBS_len(&suites) >= 4) {
      uint16_t kdf, aead;
      CBS_get_u16(&suites, &kdf);
      CBS_get_u16(&suites, &aead);
      if (kdf == 1 && aead >= 1 && aead <= 3) usable = true;
    }
  }
  return usable;
}

}  // namespace qutls

using namespace qutls;

namespace {

// ---- certificate decompression (client side only) ----

int decompressBrotli(SSL*, CRYPTO_BUFFER** out, size_t uncompressedLen, const uint8_t* in, size_t inLen) {
  uint8_t* data = nullptr;
  CRYPTO_BUFFER* buf = CRYPTO_BUFFER_alloc(&data, uncompressedLen);
  if (!buf) return 0;
  size_t produced = uncompressedLen;
  if (BrotliDecoderDecompress(inLen, in, &produced, data) != BROTLI_DECODER_RESULT_SUCCESS ||
      produced != uncompressedLen) {
    CRYPTO_BUFFER_free(buf);
    return 0;
  }
  *out = buf;
  return 1;
}

int decompressZlib(SSL*, CRYPTO_BUFFER** out, size_t uncompressedLen, const uint8_t* in, size_t inLen) {
  if (uncompressedLen == 0 || uncompressedLen > 4294967295u || inLen > 4294967295u) return 0;
  uint8_t* data = nullptr;
  CRYPTO_BUFFER* buf = CRYPTO_BUFFER_alloc(&data, uncompressedLen);
  if (!buf) return 0;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    CRYPTO_BUFFER_free(buf);
    return 0;
  }
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = uInt(inLen);
  z.next_out = data;
  z.avail_out = uInt(uncompressedLen);
  int rc = inflate(&z, Z_FINISH);
  bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
  inflateEnd(&z);
  if (!ok) {
    CRYPTO_BUFFER_free(buf);
    return 0;
  }
  *out = buf;
  return 1;
}

// ---- verifiers ----

bool pinMatches(const qutls_ctx* ctx, X509* cert) {
  uint8_t* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return false;
  uint8_t digest[32];
  SHA256(der, size_t(len), digest);
  OPENSSL_free(der);
  return std::memcmp(digest, ctx->pin, 32) == 0;
}

// The pin must name a certificate of the chain verification built (it ends
// at a trusted root), never one the server merely sent along: a server could
// append the pinned public CA to its own unrelated chain. Without
// verification only the leaf can be vouched for.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
  auto* ctx = static_cast<qutls_ctx*>(arg);
  if (!ctx->insecure) {
    if (X509_verify_cert(store) != 1) return 0;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    for (size_t i = 0; i < sk_X509_num(chain); ++i) {
      if (pinMatches(ctx, sk_X509_value(chain, i))) return 1;
    }
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf && pinMatches(ctx, leaf)) {
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// A REALITY node signs its temporary Ed25519 certificate with
// HMAC-SHA512(auth key, public key); a real web server cannot.
enum ssl_verify_result_t verifyReality(SSL* ssl, uint8_t*) {
  auto* conn = static_cast<qutls_conn*>(SSL_get_ex_data(ssl, connIndex()));
  if (!conn || !conn->realityAttempted) return ssl_verify_ok;
  X509* leaf = SSL_get_peer_certificate(ssl);
  if (!leaf) return ssl_verify_ok;
  EVP_PKEY* key = X509_get_pubkey(leaf);
  if (key && EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
    uint8_t raw[32];
    size_t rawLen = sizeof(raw);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf);
    if (EVP_PKEY_get_raw_public_key(key, raw, &rawLen) && rawLen == 32 && sig) {
      uint8_t mac[64];
      unsigned macLen = 0;
      HMAC(EVP_sha512(), conn->realityAuthKey, 32, raw, 32, mac, &macLen);
      if (size_t(ASN1_STRING_length(sig)) == macLen && std::memcmp(ASN1_STRING_get0_data(sig), mac, macLen) == 0) {
        conn->realityVerified = true;
      }
    }
  }
  EVP_PKEY_free(key);
  X509_free(leaf);
  return ssl_verify_ok;
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* conn = static_cast<qutls_conn*>(SSL_get_ex_data(ssl, connIndex()));
  if (!conn || !conn->ctx || !conn->ctx->sessionCache || conn->sessionKey.empty()) return 0;
  conn->ctx->sessions.put(conn->sessionKey, session);
  return 1;
}

int32_t selectProfile(const qutls_config* cfg) {
  const char* name = cfg->fingerprint;
  if (!name && cfg->reality) name = cfg->reality->fingerprint;
  std::string_view n = name ? name : "";
  if (n == "chromium-155" || n == "auto" || n == "chrome") return kChrome;
  if (n == "apple-26") return kApple;
  if (n == "chrome133") return kChrome133;
  return cfg->reality ? kChrome133 : kNone;
}

bool build(qutls_ctx* ctx, const qutls_config* cfg) {
  ctx->ssl = SSL_CTX_new(TLS_method());
  if (!ctx->ssl) return false;
  ctx->insecure = cfg->insecure != 0;
  if (cfg->ech && cfg->ech_len) {
    if (cfg->reality || !echListUsable(cfg->ech, cfg->ech_len)) return false;
    ctx->ech.assign(cfg->ech, cfg->ech + cfg->ech_len);
  }
  if (!SSL_CTX_set_min_proto_version(ctx->ssl, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx->ssl, TLS1_3_VERSION)) {
    return false;
  }
  ctx->profile = selectProfile(cfg);
  if (ctx->profile == kChrome && !applyContextProfileExtras(ctx->ssl)) return false;
  if (ctx->profile != kNone) {
    SSL_CTX_set_grease_enabled(ctx->ssl, 1);
    bool zlib = ctx->profile == kApple;
    if (!SSL_CTX_add_cert_compression_alg(ctx->ssl, zlib ? TLSEXT_cert_compression_zlib : TLSEXT_cert_compression_brotli,
                                          nullptr, zlib ? decompressZlib : decompressBrotli)) {
      return false;
    }
  }
  const char* alpn = cfg->alpn;
  if ((ctx->profile == kChrome || ctx->profile == kApple) && (!alpn || !*alpn)) alpn = "h2,http/1.1";
  if (cfg->reality && ctx->profile == kChrome133) alpn = "h2,http/1.1";
  ctx->alpn = parseAlpn(alpn);
  if (!ctx->alpn.empty() && SSL_CTX_set_alpn_protos(ctx->ssl, ctx->alpn.data(), ctx->alpn.size()) != 0) return false;

  if (cfg->reality) {
    const qutls_reality* r = cfg->reality;
    if (!r->public_key || r->short_id_len > 8 || (r->short_id_len && !r->short_id)) {
      return false;
    }
    ctx->reality = true;
    std::memcpy(ctx->realityKey, r->public_key, 32);
    if (r->short_id_len) std::memcpy(ctx->shortId, r->short_id, r->short_id_len);
    ctx->shortIdLen = r->short_id_len;
    if (r->version) std::memcpy(ctx->version, r->version, 3);
    SSL_CTX_set_custom_verify(ctx->ssl, SSL_VERIFY_PEER, verifyReality);
    return true;
  }

  ctx->sessionCache = true;
  SSL_CTX_set_session_cache_mode(ctx->ssl, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx->ssl, onNewSession);

  if (ctx->insecure) {
    SSL_CTX_set_verify(ctx->ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx->ssl, SSL_VERIFY_PEER, nullptr);
    if (cfg->ca) {
      bool ok = addPemText(SSL_CTX_get_cert_store(ctx->ssl), cfg->ca, std::strlen(cfg->ca)) > 0;
      ERR_clear_error();
      if (!ok) return false;
    } else {
      X509_STORE* roots = qutls_root_store();
      if (!roots) return false;
      X509_STORE_up_ref(roots);
      SSL_CTX_set_cert_store(ctx->ssl, roots);
    }
  }
  if (cfg->pin) {
    ctx->pinned = true;
    std::memcpy(ctx->pin, cfg->pin, 32);
    SSL_CTX_set_verify(ctx->ssl, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx->ssl, verifyPinned, ctx);
  }
  return true;
}

}  // namespace

qutls_ctx* qutls_ctx_new(const qutls_config* config) {
  if (!config) return nullptr;
  auto* ctx = new qutls_ctx;
  if (!build(ctx, config)) {
    ERR_clear_error();
    qutls_ctx_free(ctx);
    return nullptr;
  }
  return ctx;
}

qutls_ctx* qutls_ctx_new_quic(const qutls_config* config) {
  if (!config || config->reality) return nullptr;
  qutls_config copy = *config;
  copy.fingerprint = nullptr;
  qutls_ctx* ctx = qutls_ctx_new(&copy);
  if (!ctx) return nullptr;
  ctx->quic = true;
  if (!SSL_CTX_set_min_proto_version(ctx->ssl, TLS1_3_VERSION) ||
      ngtcp2_crypto_boringssl_configure_client_context(ctx->ssl) != 0) {
    ERR_clear_error();
    qutls_ctx_free(ctx);
    return nullptr;
  }
  return ctx;
}

void qutls_ctx_free(qutls_ctx* ctx) {
  if (!ctx) return;
  SSL_CTX_free(ctx->ssl);
  freeMitmState(ctx->mitm);
  delete ctx;
}

int qutls_ctx_set_ech_config(qutls_ctx* ctx, const uint8_t* list, size_t len) {
  if (!ctx || ctx->server || ctx->ech.empty() || !list || !echListUsable(list, len)) return -2;
  ctx->ech.assign(list, list + len);
  return 0;
}

size_t qutls_ctx_session_count(const qutls_ctx* ctx) { return ctx ? ctx->sessions.size() : 0; }
