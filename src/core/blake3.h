// BLAKE3: the plain hash and the derive-key mode, any output length.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quor::blake3 {

void hash(std::span<const uint8_t> input, std::span<uint8_t> out);

// The context text hashed in context mode gives the key under which the
// material is hashed; the output is extended to fill `out`.
void deriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace quor::blake3
