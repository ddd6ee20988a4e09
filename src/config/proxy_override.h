// [Proxy Override] applied to the proxies, plus the "dialer-proxy" fold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quor {

struct OverrideReport {
  std::vector<std::string> applied;    // one change text per entry that changed something
  std::vector<std::string> unmatched;  // targets that named no proxy
};

OverrideReport applyProxyOverrides(Config& config);
std::string normalizeOverrideKey(std::string_view key);
// A proxy parameter that holds a secret (password, psk, uuid, keys, tokens).
bool isSecretKey(std::string_view key);

}  // namespace quor
