#include "mitm/rules.h"

#include "core/ascii.h"
#include <algorithm>

#include "rules/process_match.h"

namespace quor::mitm {

namespace {

bool parsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

std::vector<std::string> Rules::setHostnames(std::string_view text) {
  includes.clear();
  excludes.clear();
  ports.clear();
  std::vector<std::string> refused;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trimAsciiSpace(text.substr(pos, comma - pos));
    pos = comma + 1;
    // Module-merge operators may survive at the front of an item.
    if (item.starts_with("%APPEND%")) item = trimAsciiSpace(item.substr(8));
    if (item.starts_with("%INSERT%")) item = trimAsciiSpace(item.substr(8));
    if (item.empty()) continue;
    bool exclude = false;
    if (item.front() == '-') {
      exclude = true;
      item.remove_prefix(1);
    }
    std::string_view host = item;
    uint16_t port = 443;
    bool ok = true;
    if (size_t colon = item.find(':'); colon != std::string_view::npos) {
      ok = parsePort(item.substr(colon + 1), port);
      host = item.substr(0, colon);
    }
    if (host.empty()) ok = false;
    if (!ok) {
      refused.emplace_back(item);
      continue;
    }
    HostPattern p{toLowerAscii(host), port};
    if (exclude) {
      excludes.push_back(std::move(p));
    } else {
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
      includes.push_back(std::move(p));
    }
  }
  return refused;
}

bool Rules::matchesHost(std::string_view host, uint16_t port) const {
  if (host.empty()) return false;
  for (const auto& e : excludes)
    if (e.port == port && matchWildcard(host, e.pattern, false)) return false;
  for (const auto& i : includes)
    if (i.port == port && matchWildcard(host, i.pattern, false)) return true;
  return false;
}

bool Rules::hasPort(uint16_t port) const { return std::find(ports.begin(), ports.end(), port) != ports.end(); }

std::vector<std::string> tokenizeRuleLine(std::string_view line, bool quoteEscapes) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && isAsciiSpace(line[i])) ++i;
    if (i >= n) break;
    std::string tok;
    if (line[i] == '"') {
      ++i;
      while (i < n && line[i] != '"') {
        if (quoteEscapes && line[i] == '\\' && i + 1 < n && line[i + 1] == '"') {
          tok.push_back('"');
          i += 2;
          continue;
        }
        tok.push_back(line[i++]);
      }
      if (i < n) ++i;  // the closing quote
    } else {
      while (i < n && !isAsciiSpace(line[i])) tok.push_back(line[i++]);
    }
    out.push_back(std::move(tok));
  }
  return out;
}

}  // namespace quor::mitm
