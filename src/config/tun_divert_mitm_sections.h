// The [Tun], [Divert] and [MITM] keys.
#pragma once

#include <string_view>

#include "config/config.h"

namespace quor {

void parseTunKey(std::string_view key, std::string_view value, Config& config);
void parseDivertKey(std::string_view key, std::string_view value, Config& config);
void parseMitmKey(std::string_view key, std::string_view value, Config& config);

}  // namespace quor
