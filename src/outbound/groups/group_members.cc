#include "outbound/groups/group_members.h"

#include "core/log.h"
#include "outbound/groups/group_settings.h"
#include "core/printable_text.h"

namespace quor {

const char* lbStrategyName(LbStrategy s) {
  return s == LbStrategy::RoundRobin ? "round-robin" : "consistent-hashing";
}

const char* selectorModeName(SelectorMode m) {
  switch (m) {
    case SelectorMode::UrlTest: return "url-test";
    case SelectorMode::Fallback: return "fallback";
    case SelectorMode::LoadBalance: return "load-balance";
    default: return "select";
  }
}

void resolveGroupMembers(std::string_view group, const std::vector<std::string>& configured,
                         const OutboundIndex& index, const Outbound* self, std::vector<std::string>& names,
                         std::vector<Outbound*>& members) {
  names.clear();
  members.clear();
  // A few missing members by name, the rest counted: a group of thousands
  // whose entries were all skipped (and said so) must not repeat each.
  constexpr size_t kNamedMissing = 3;
  size_t missing = 0;
  for (const std::string& name : configured) {
    auto it = index.find(name);
    if (it == index.end() || !it->second) {
      if (missing++ < kNamedMissing)
        logWarn("[Proxy Group] '{}' member '{}' not found (undefined or build does not support its type), removed",
                printableName(group), shownValue(name));
      continue;
    }
    if (it->second == self) {
      logWarn("[Proxy Group] '{}' references itself, removed", group);
      continue;
    }
    names.push_back(name);
    members.push_back(it->second);
  }
  if (missing > kNamedMissing)
    logWarn("[Proxy Group] '{}': {} more members not found (undefined or not built), removed", printableName(group),
            missing - kNamedMissing);
}

}  // namespace quor
