// The "underlying-proxy" chain of one proxy: missing, built-in, self and cyclic targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace quor {

struct ChainIssue {
  std::string name;     // the checked proxy
  std::string message;
  bool fatal = false;   // the proxy must not be built
};

std::string_view underlyingProxyOf(const OutboundCfg& proxy);
bool isBuiltinPolicy(std::string_view name);
std::optional<ChainIssue> checkUnderlying(const Config& config, const OutboundCfg& proxy);

}  // namespace quor
