// One [Proxy] line to one OutboundCfg; permissive, reports nothing.
#pragma once

#include <string_view>

#include "config/config.h"

namespace quor {

void parseProxyLine(std::string_view name, std::string_view value, Config& config);

}  // namespace quor
