#include "diag/icons/registrable_domain.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace quor {

namespace {

constexpr std::array<std::string_view, 12> kReservedTopLabels = {
    "lan", "local", "arpa", "localhost", "test", "example", "localdomain", "corp", "internal", "onion", "home", "invalid"};

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

bool publicSuffixContains(std::string_view text) {
  const char* const* first = publicSuffixRules;
  const char* const* last = publicSuffixRules + publicSuffixRuleCount;
  // string_view compares through char_traits<char>, which orders as unsigned bytes.
  auto it = std::lower_bound(first, last, text, [](const char* rule, std::string_view t) { return std::string_view(rule) < t; });
  return it != last && std::string_view(*it) == text;
}

std::string registrableDomain(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return {};
  std::string host(name);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::vector<size_t> starts;  // offset of every label
  for (size_t pos = 0;;) {
    size_t dot = host.find('.', pos);
    std::string_view label = std::string_view(host).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!validLabel(label)) return {};
    starts.push_back(pos);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  size_t n = starts.size();
  if (n < 2) return {};
  std::string_view top = std::string_view(host).substr(starts.back());
  if ((top[0] >= '0' && top[0] <= '9') ||
      std::find(kReservedTopLabels.begin(), kReservedTopLabels.end(), top) != kReservedTopLabels.end())
    return {};
  auto suffix = [&](size_t i) { return std::string_view(host).substr(starts[i]); };
  size_t best = n - 1;
  std::string probe;
  for (size_t i = 0; i < n; ++i) {
    probe = "!";
    probe += suffix(i);
    if (publicSuffixContains(probe)) return std::string(suffix(i));
    if (i < best && publicSuffixContains(suffix(i))) best = i;
    if (i > 0 && i - 1 < best) {
      probe = "*.";
      probe += suffix(i);
      if (publicSuffixContains(probe)) best = i - 1;
    }
  }
  if (best == 0) return {};
  return std::string(suffix(best - 1));
}

}  // namespace quor
