// The TLS engine: a flat function interface over BoringSSL on opaque handles.
// Functions answer 0 for success and -2 for failure unless stated otherwise;
// null pointer arguments are failures; constructors answer null on failure.
// Buffers handed to the caller are released with qutls_free. Everything runs
// on the event-loop thread (the trust store is built once, before the loop).
#pragma once

#include <openssl/base.h>

#include <cstddef>
#include <cstdint>

// ---- AEAD contexts and primitives ----

// AEAD context with a 16-byte tag. Kinds: 1 AES-128-GCM, 2 AES-192-GCM,
// 3 AES-256-GCM, 4 ChaCha20-Poly1305, 5 XChaCha20-Poly1305.
struct qutls_aead;

// Null for an unknown kind, a null key, a key of the wrong length or an
// engine failure.
qutls_aead* qutls_aead_new(int32_t kind, const uint8_t* key, size_t key_len);
void qutls_aead_free(qutls_aead* aead);
// 12, 24 for kind 5, 0 for an unknown kind.
size_t qutls_aead_nonce_len(int32_t kind);
// `out` holds in_len + 16 bytes and may be `in` itself; writes ciphertext
// then tag. `ad` may be null when ad_len is 0.
int qutls_aead_seal(const qutls_aead* aead, const uint8_t* nonce, const uint8_t* in, size_t in_len,
                    const uint8_t* ad, size_t ad_len, uint8_t* out, size_t* out_len);
// `out` holds in_len - 16 bytes and may be `in` itself. A bad tag answers -2
// with the engine's error queue cleared.
int qutls_aead_open(const qutls_aead* aead, const uint8_t* nonce, const uint8_t* in, size_t in_len,
                    const uint8_t* ad, size_t ad_len, uint8_t* out, size_t* out_len);

// One AES block with a 16, 24 or 32-byte key.
int qutls_aes_encrypt_block(const uint8_t* key, size_t key_len, const uint8_t in[16], uint8_t out[16]);
int qutls_aes_decrypt_block(const uint8_t* key, size_t key_len, const uint8_t in[16], uint8_t out[16]);
// XORs `len` bytes of the IETF ChaCha20 key stream into `out`.
int qutls_chacha20(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t* in,
                   size_t len, uint8_t* out);
// Unkeyed BLAKE2b with a 32-byte digest; `data` may be null when len is 0.
int qutls_blake2b256(const uint8_t* data, size_t len, uint8_t out[32]);
// Secure random bytes; a null buffer fails even for length 0.
int qutls_random(uint8_t* buf, size_t len);
// X25519; an all-zero shared secret (small-order peer key) fails.
int qutls_x25519(const uint8_t priv[32], const uint8_t peer[32], uint8_t out[32]);
int qutls_x25519_public(const uint8_t priv[32], uint8_t out[32]);

// ---- Contexts ----

struct qutls_reality {
  const uint8_t* public_key;  // 32 bytes, the server's X25519 key; required
  const uint8_t* short_id;    // may be null
  uint32_t short_id_len;      // 0..8
  const uint8_t* version;     // 3 bytes placed in the session id, or null (0.0.0)
  const char* fingerprint;    // profile used when qutls_config.fingerprint is null
};

struct qutls_config {
  const char* alpn;         // "h2,http/1.1"; null: none (or the profile's default)
  const char* ca;           // PEM text of trusted CAs; null: the shared trust store
  int32_t insecure;         // nonzero: the chain is not verified
  const char* fingerprint;  // "chromium-155", "chrome", "auto", "chrome133", "apple-26"
  const qutls_reality* reality;
  const uint8_t* ech;       // ECHConfigList, wire form
  size_t ech_len;
  const uint8_t* pin;       // SHA-256 of a DER certificate of the verified chain
};

struct qutls_ctx;
struct qutls_conn;
struct qutls_cert;

qutls_ctx* qutls_ctx_new(const qutls_config* config);
// TLS 1.3 for QUIC through ngtcp2's BoringSSL crypto module; no profile, no REALITY.
qutls_ctx* qutls_ctx_new_quic(const qutls_config* config);
// Only after every connection made from it has been freed.
void qutls_ctx_free(qutls_ctx* ctx);
// Replaces the ECH config list of a client context that has one (ECH retry).
int qutls_ctx_set_ech_config(qutls_ctx* ctx, const uint8_t* list, size_t len);
// Sessions the context's cache holds (bounded, least recently used dropped).
size_t qutls_ctx_session_count(const qutls_ctx* ctx);

// The process-wide trust store: the system roots ($SSL_CERT_FILE or the
// system CA bundle, plus $SSL_CERT_DIR), built on first call, never freed.
X509_STORE* qutls_root_store();
// Adds the certificates of a PEM file to the shared store (a path is read
// once). counts[0]: certificates of the system roots; counts[1]:
// certificates the file held, already trusted ones included, -1 when it
// could not be read or held none. Answers the store's certificate count.
int qutls_load_trust_file(const char* path, int32_t counts[2]);

// ---- Connections ----
// Stepping results: 0 done, 1 wants input, 2 wants to write, -1 closed, -2 error.

qutls_conn* qutls_conn_new(qutls_ctx* ctx);
// `ref` is what ngtcp2's crypto module finds as the connection's app data.
qutls_conn* qutls_conn_new_quic(qutls_ctx* ctx, void* ref);
void qutls_conn_free(qutls_conn* conn);
SSL* qutls_conn_ssl(qutls_conn* conn);

// Sends `name` as SNI (not for an IP literal) and binds certificate-name
// verification to it. On a MITM server connection: the name its leaf is
// issued for when the client sends no SNI.
int qutls_conn_verify_host(qutls_conn* conn, const char* name);
// Remembers the session key and offers the session cached under it.
void qutls_conn_set_server_name(qutls_conn* conn, const char* key);

int qutls_conn_handshake(qutls_conn* conn);
int qutls_conn_handshake_done(const qutls_conn* conn);
int qutls_conn_read(qutls_conn* conn, uint8_t* buf, size_t cap, size_t* out);
int qutls_conn_write(qutls_conn* conn, const uint8_t* data, size_t len, size_t* out);
int qutls_conn_shutdown(qutls_conn* conn);
// Moves handshake messages the engine holds back for the next write (a TLS
// 1.3 server's session tickets) into the output; 0 or the read/write codes.
int qutls_conn_flush(qutls_conn* conn);
size_t qutls_conn_pending(const qutls_conn* conn);
// 1 once the peer's close_notify has been read: a read that answered -1
// without it saw the transport end between records.
int qutls_conn_close_notified(const qutls_conn* conn);

// Memory buffers: ciphertext in and out. take_output/reclaim_input answer 1
// when there is nothing.
int qutls_conn_feed(qutls_conn* conn, const uint8_t* data, size_t len, size_t* out);
// Feeding in place: room for `len` more bytes at the end of the input buffer
// (null for missing arguments or a zero length), valid until the next call on
// the connection; commit then adds the first `len` bytes written there.
uint8_t* qutls_conn_input_space(qutls_conn* conn, size_t len);
void qutls_conn_input_commit(qutls_conn* conn, size_t len);
int qutls_conn_take_output(qutls_conn* conn, uint8_t* buf, size_t cap, size_t* out);
size_t qutls_conn_output_pending(const qutls_conn* conn);
size_t qutls_conn_input_pending(const qutls_conn* conn);
int qutls_conn_reclaim_input(qutls_conn* conn, uint8_t* buf, size_t cap, size_t* out);
void qutls_conn_input_eof(qutls_conn* conn);
// After the input's end: how many bytes of the record it ended in never came
// (0 when it ended between records), and that record's whole size (0 when
// the end fell inside its header, whose length field had not come).
size_t qutls_conn_input_cut(const qutls_conn* conn, size_t* recordLen);

// Texts stay valid until the next call of the same query or the free.
const char* qutls_conn_alpn(qutls_conn* conn);
const char* qutls_conn_version(qutls_conn* conn);
const char* qutls_conn_error(const qutls_conn* conn);
// First fatal alert received (MITM server connections only), -1 for none.
int qutls_conn_alert(const qutls_conn* conn);
// 1 when `len` bytes were exported for `label`, else 0.
int qutls_conn_export_keying_material(qutls_conn* conn, const char* label, uint8_t* out, size_t len);
// 0 off, 1 configured, 2 accepted, 3 rejected.
int qutls_conn_ech_status(const qutls_conn* conn);
size_t qutls_conn_ech_retry_configs(const qutls_conn* conn, const uint8_t** out);
void qutls_conn_capture_error(qutls_conn* conn);
int qutls_conn_reality_unverified(const qutls_conn* conn);

// ---- Certificates ----

// A self-signed P-256 CA "Quor MITM CA[ suffix]", O "Quor".
qutls_cert* qutls_ca_generate(const char* suffix, int32_t years);
// The first certificate and the first key; must be a CA and match.
qutls_cert* qutls_cert_from_pem(const char* cert_pem, const char* key_pem);
qutls_cert* qutls_cert_from_p12(const uint8_t* data, size_t len, const char* password);
// NUL-terminated PEM texts; `key_out` may be null.
int qutls_cert_to_pem(const qutls_cert* cert, char** cert_out, char** key_out);
// DER PKCS#12 named "Quor MITM CA"; a null password is the empty one.
int qutls_cert_to_p12(const qutls_cert* cert, const char* password, uint8_t** out, size_t* out_len);
int qutls_cert_sha256(const qutls_cert* cert, uint8_t out[32]);
int64_t qutls_cert_not_after(const qutls_cert* cert);
void qutls_cert_free(qutls_cert* cert);
void qutls_free(void* buf);

// Server context that issues a leaf for each client's SNI, signed by `ca`.
qutls_ctx* qutls_ctx_new_mitm(const qutls_cert* ca, const char* alpn, uint64_t cache_capacity,
                              int32_t leaf_days);
