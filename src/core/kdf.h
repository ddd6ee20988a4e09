// Key derivation: HKDF (RFC 5869), PBKDF2-HMAC-SHA-256 (RFC 8018) and the
// MD5 password-to-key derivation of legacy Shadowsocks (one round, no salt).
// Each fills the whole output view.
#pragma once

#include <cstdint>
#include <span>

#include "core/digest.h"

namespace quor {

// More than 255 digest lengths is past the standard's limit: nothing is
// derived and the whole output is zeroed.
void hkdfSha1(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out);
void hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out);

// An iteration count of 0 counts as 1.
void pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations, std::span<uint8_t> out);

// D1 = MD5(password), Dn = MD5(D(n-1) || password), concatenated.
void evpBytesToKey(ByteView password, std::span<uint8_t> out);

}  // namespace quor
