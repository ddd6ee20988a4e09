// One-shot message digests (MD5, SHA-1, SHA-224, SHA-256) over BoringSSL's
// implementations, so callers need not include the TLS library's headers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quor {

using ByteView = std::span<const uint8_t>;
inline ByteView asBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::array<uint8_t, 16> md5(ByteView data);
std::array<uint8_t, 20> sha1(ByteView data);
std::array<uint8_t, 28> sha224(ByteView data);
std::array<uint8_t, 32> sha256(ByteView data);

}  // namespace quor
