#include "transport/http/http_url.h"

#include "core/ascii.h"

namespace quor {

std::string HttpUrl::hostPort() const {
  std::string out = ipv6Literal ? "[" + host + "]" : host;
  uint16_t def = scheme == "https" ? 443 : 80;
  if (port != def) out += ":" + std::to_string(port);
  return out;
}

bool splitHttpUrl(std::string_view url, HttpUrl& out) {
  if (url.size() <= 2) return false;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  HttpUrl u;
  u.scheme = toLowerAscii(url.substr(0, sep));
  uint16_t def = 0;
  if (u.scheme == "http") def = 80;
  else if (u.scheme == "https") def = 443;
  else return false;
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    u.host = std::string(authority.substr(1, close - 1));
    u.ipv6Literal = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      portText = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return false;
  u.port = def;
  if (!portText.empty()) {
    if (portText.size() > 5) return false;
    uint32_t p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p < 1 || p > 65535) return false;
    u.port = static_cast<uint16_t>(p);
  }
  out = std::move(u);
  return true;
}

}  // namespace quor
