// Hysteria2 bandwidth values ("100", "100 Mbps", "50 MB/s"). Pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quor {

// Bytes per second; out is written only on success.
bool parseBandwidth(std::string_view text, uint64_t& bytesPerSec);

}  // namespace quor
