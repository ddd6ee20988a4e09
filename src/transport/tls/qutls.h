// The TLS engine: a flat function interface over BoringSSL on opaque handles.
// Functions answer 0 for success and -2 for failure unless stated otherwise;
// null pointer arguments are failures.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- AEAD contexts and secure random bytes ----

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

// Secure random bytes; a null buffer fails even for length 0.
int qutls_random(uint8_t* buf, size_t len);
