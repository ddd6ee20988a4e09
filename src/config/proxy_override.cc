#include "config/proxy_override.h"

#include <array>
#include <optional>

#include "config/profile_syntax.h"
#include "core/printable_text.h"

namespace quor {

bool isSecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::array<std::string_view, 8> kWords = {"password", "passwd", "psk",         "secret",
                                                       "token",    "uuid",   "private-key", "auth"};
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The change texts are logged, so secret values are shown masked and the
// others by their start.
std::string shown(std::string_view key, const std::string& value) {
  return !value.empty() && isSecretKey(key) ? "***" : shownValue(value);
}

void foldDialerProxy(OutboundCfg& proxy) {
  auto it = proxy.params.find("dialer-proxy");
  if (it == proxy.params.end()) return;
  if (!proxy.params.contains("underlying-proxy")) proxy.params["underlying-proxy"] = it->second;
  proxy.params.erase("dialer-proxy");
}

}  // namespace

std::string normalizeOverrideKey(std::string_view key) {
  if (key == "dialer-proxy") return "underlying-proxy";
  return std::string(key);
}

OverrideReport applyProxyOverrides(Config& config) {
  OverrideReport report;
  for (OutboundCfg& proxy : config.proxies) foldDialerProxy(proxy);

  for (const auto& [target, map] : config.proxyOverrides) {
    OutboundCfg* proxy = nullptr;
    for (OutboundCfg& p : config.proxies) {
      if (p.name == target) {
        proxy = &p;
        break;
      }
    }
    if (!proxy) {
      report.unmatched.push_back(target);
      continue;
    }
    std::string changes;
    for (const auto& [rawKey, value] : map) {
      std::string key = normalizeOverrideKey(rawKey);
      std::string old;
      if (key == "server") {
        old = proxy->server;
        proxy->overridden.try_emplace(key, old);
        proxy->server = value;
      } else if (key == "port") {
        int64_t port = parseLeadingInt(value);
        if (port < 1 || port > 65535) continue;
        old = std::to_string(proxy->port);
        proxy->overridden.try_emplace(key, old);
        proxy->port = static_cast<uint16_t>(port);
      } else {
        auto it = proxy->params.find(key);
        std::optional<std::string> prior;
        if (it != proxy->params.end()) {
          old = it->second;
          prior = old;
        }
        proxy->overridden.try_emplace(key, prior);
        proxy->params[key] = value;
      }
      if (old != value) {
        if (!changes.empty()) changes += ", ";
        changes += shownValue(key) + " " + (old.empty() ? std::string("(无)") : shown(key, old)) + " → " +
                   shown(key, value);
      }
    }
    if (!changes.empty()) report.applied.push_back("'" + shownValue(target) + "' " + changes);
  }
  return report;
}

}  // namespace quor
