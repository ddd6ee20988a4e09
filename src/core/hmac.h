// HMAC (RFC 2104) over SHA-1 and SHA-256.
#pragma once

#include <array>
#include <cstdint>

#include "core/digest.h"

namespace quor {

std::array<uint8_t, 20> hmacSha1(ByteView key, ByteView data);
std::array<uint8_t, 32> hmacSha256(ByteView key, ByteView data);

}  // namespace quor
