#include "subscription/import_rules.h"

#include <array>
#include <vector>

#include "core/encoding.h"
#include "core/url_util.h"

namespace quor::subscription {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

template <size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& words) {
  for (auto x : words)
    if (x == w) return true;
  return false;
}

constexpr std::array<std::string_view, 13> kSupported = {
    "vless", "anytls", "trojan", "ss", "shadowsocks", "socks5", "socks",
    "direct", "mieru", "hysteria2", "hy2", "snell", "http"};
constexpr std::array<std::string_view, 12> kTransports = {
    "tcp", "raw", "ws", "grpc", "h2", "http", "httpupgrade", "xhttp", "splithttp", "quic", "kcp", "mkcp"};
constexpr std::array<std::string_view, 5> kCarried = {"tcp", "raw", "ws", "xhttp", "splithttp"};
constexpr std::array<std::string_view, 23> kLineTypes = {
    "vless", "vmess", "trojan", "ss", "shadowsocks", "socks5", "socks5-tls", "socks", "http", "https", "snell",
    "anytls", "mieru", "masque", "hysteria", "hysteria2", "hy2", "tuic", "tuic-v5", "wireguard", "ssh", "direct",
    "fenk"};


}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isSupportedProxyType(std::string_view type) { return oneOf(type, kSupported); }
bool isKnownTransport(std::string_view word) { return oneOf(word, kTransports); }
bool transportSupported(std::string_view word) { return !isKnownTransport(word) || oneOf(word, kCarried); }
bool parseBoolWord(std::string_view t) { return t == "1" || t == "true" || t == "yes"; }

void applyEchParam(std::string value, ParamMap& params) {
  if (value.empty()) return;
  for (char& c : value)
    if (c == ' ') c = '+';
  std::vector<uint8_t> raw;
  if (base64Decode(value, raw) && raw.size() >= 4 && (size_t(raw[0]) << 8 | raw[1]) + 2 == raw.size()) {
    params["ech-config"] = value;
    return;
  }
  params["ech"] = "true";
  std::string name = value.substr(0, value.find('+'));
  if (!name.empty() && name.find("://") == std::string::npos) params["ech-query-name"] = name;
}

bool echNeedsDnsLookup(const ParamMap& params) {
  auto it = params.find("ech");
  return it != params.end() && it->second == "true" && params.find("ech-config") == params.end();
}

std::string unquoteYamlScalar(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) t = t.substr(1, t.size() - 2);
  return std::string(t);
}

bool looksLikeProxyLines(std::string_view body) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = trimSpace(body.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq).find("://") != std::string_view::npos) continue;
    std::string_view value = trimSpace(line.substr(eq + 1));
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) continue;
    std::string word(trimSpace(value.substr(0, comma)));
    for (char& c : word)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (oneOf(std::string_view(word), kLineTypes)) return true;
  }
  return false;
}

uint64_t leadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    v = v * 10 + uint64_t(text[i] - '0');
  }
  // A negative number is never a valid port or count.
  return negative && v ? UINT64_MAX : v;
}

uint32_t parsePortRangeStart(std::string_view text) {
  uint64_t v = leadingNumber(text.substr(0, text.find('-')));
  return v >= 1 && v <= 65535 ? uint32_t(v) : 0;
}

std::string percentDecode(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (char c : text) {
    if (c == '+') spaced += "%20";
    else spaced += c;
  }
  return userinfoPercentDecode(spaced);
}

size_t proxiesKeyLength(std::string_view line) {
  // Asked of every line of a large body: most fail on their first byte.
  if (line.empty() || (line.front() != 'p' && line.front() != '"' && line.front() != '\'')) return 0;
  std::string_view t = trimSpace(line);
  // The key may be quoted, as JSON writes every key.
  for (std::string_view key : {"proxies:", "\"proxies\":", "'proxies':"})
    if (t.starts_with(key)) return size_t(t.data() - line.data()) + key.size();
  return 0;
}

bool isLeftMarginProxies(std::string_view line) { return proxiesKeyLength(line) > 0; }

std::string percentDecodeComponent(std::string_view text) { return userinfoPercentDecode(text); }

}  // namespace quor::subscription
