// The [General] keys.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace quor {

void parseGeneralKey(std::string_view key, std::string_view value, Config& config);
// "host:port[, username=..., password=...]"; credentials are reset first.
void parseListenValue(std::string_view key, std::string_view value, std::string& address,
                      ProxyAuthCfg& auth);

}  // namespace quor
