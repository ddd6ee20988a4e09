// Hysteria2 parameter texts: bandwidth values ("100", "100 Mbps", "50 MB/s")
// and SHA-256 certificate fingerprints. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quor {

// Bytes per second; out is written only on success.
bool parseBandwidth(std::string_view text, uint64_t& bytesPerSec);
// 64 hex digits, ' ', '-' and ':' skipped anywhere; out holds the bytes read.
bool parseSha256Fingerprint(std::string_view text, std::vector<uint8_t>& out);

}  // namespace quor
