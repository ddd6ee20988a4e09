// SHA-256 certificate fingerprints as profiles and share links write them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quor {

// 64 hex digits, ' ', '-' and ':' skipped anywhere; out holds the bytes read.
bool parseSha256Fingerprint(std::string_view text, std::vector<uint8_t>& out);

}  // namespace quor
