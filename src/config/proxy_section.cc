#include "config/proxy_section.h"

#include "config/profile_syntax.h"

namespace quor {

namespace {

// Types whose third and fourth positional items are user name and password.
bool takesPositionalCredentials(std::string_view type) {
  return type == "http" || type == "https" || type == "socks5" || type == "socks" || type == "socks5-tls";
}

}  // namespace

void parseProxyLine(std::string_view name, std::string_view value, Config& config) {
  std::vector<std::string> items = splitList(value);
  if (items.empty()) return;
  OutboundCfg out;
  out.name = std::string(name);
  out.type = items[0];
  int positional = 0;
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      out.params[trimSpace(std::string_view(item).substr(0, eq))] =
          unquote(trimSpace(std::string_view(item).substr(eq + 1)));
      continue;
    }
    if (positional == 0) {
      out.server = item;
      positional = 1;
    } else if (positional == 1) {
      int64_t port = parseLeadingInt(item);
      if (port >= 1 && port <= 65535) out.port = static_cast<uint16_t>(port);
      positional = 2;
    } else if (positional <= 3 && takesPositionalCredentials(out.type)) {
      const char* key = positional == 2 ? "username" : "password";
      if (!out.params.contains(key)) out.params[key] = unquote(trimSpace(item));
      ++positional;
    }
  }
  config.proxies.push_back(std::move(out));
}

}  // namespace quor
