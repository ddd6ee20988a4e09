#include "rules/net_condition.h"

#include "rules/text_util.h"

namespace quor {
namespace {

// '*' any run, '?' one character; SSIDs compare exactly, the rest ignore case.
bool globMatch(std::string_view s, std::string_view p, bool foldCase) {
  auto eq = [&](char a, char b) { return a == b || (foldCase && asciiLower(a) == asciiLower(b)); };
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && (p[pi] == '?' || eq(p[pi], s[si]))) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool NetCondition::parse(std::string_view text, NetCondition& out) {
  text = trimWhite(text);
  NetCondition c;
  c.kind = Ssid;
  std::string_view value = text;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string_view head = trimWhite(text.substr(0, colon));
    static constexpr std::string_view names[] = {"SSID", "BSSID", "ROUTER", "TYPE"};
    for (int32_t k = 0; k < 4; ++k) {
      if (equalsIgnoreCase(head, names[k])) {
        c.kind = k;
        value = trimWhite(text.substr(colon + 1));
        break;
      }
    }
  }
  if (value.empty()) return false;
  c.value = std::string(value);
  out = std::move(c);
  return true;
}

bool NetCondition::matchesPattern(const NetCondition& cond, const NetworkState& state) {
  if (!state.valid) return false;
  const std::string* subject = &state.ssid;
  switch (cond.kind) {
    case Bssid: subject = &state.bssid; break;
    case Router: subject = &state.router; break;
    case Type: subject = &state.type; break;
    default: break;
  }
  if (subject->empty()) return false;
  return globMatch(*subject, cond.value, cond.kind != Ssid);
}

bool NetworkState::update(std::string_view newType, std::string_view newSsid, std::string_view newBssid,
                          std::string_view newRouter) {
  std::string t(newType), b(newBssid);
  for (char& ch : t) ch = asciiUpper(ch);
  for (char& ch : b) ch = asciiLower(ch);
  bool changed = !valid || t != type || newSsid != ssid || b != bssid || newRouter != router;
  valid = true;
  type = std::move(t);
  ssid = std::string(newSsid);
  bssid = std::move(b);
  router = std::string(newRouter);
  if (changed) ++generation;
  return changed;
}

}  // namespace quor
