// What a [Proxy Group] entry hands to its group: the selector settings and
// the smart-group values the outbound table copies into a smart group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor {

enum class SelectorMode : int32_t { Select = 0, UrlTest = 1, Fallback = 2, LoadBalance = 3 };
enum class LbStrategy : int32_t { ConsistentHashing = 0, RoundRobin = 1 };

// Plain-HTTP endpoints answering 204; a profile always overrides them.
inline constexpr const char* kDefaultTestUrl = "http://www.gstatic.com/generate_204";
inline constexpr const char* kDefaultInternetTestUrl = "http://cp.cloudflare.com/generate_204";

struct SelectorSettings {
  SelectorMode mode = SelectorMode::Select;
  std::string testUrl = kDefaultTestUrl;
  std::string internetTestUrl = kDefaultInternetTestUrl;
  uint32_t intervalMs = 300000;
  uint32_t toleranceMs = 50;
  uint32_t timeoutMs = 5000;
  uint32_t maxFailedTimes = 1;
  bool lazy = false;
  bool unifiedDelay = true;
  LbStrategy strategy = LbStrategy::ConsistentHashing;
};

struct PolicyPriorityEntry {
  std::string substring;
  double factor = 1.0;
};

// Smart-group values of one entry, before they become the group's settings.
struct SmartSlotSettings {
  std::vector<PolicyPriorityEntry> policyPriority;
  std::string probeHost;
  uint16_t probePort = 80;
  std::string testUrl;
  uint32_t intervalMs = 60000;
};

const char* lbStrategyName(LbStrategy s);
const char* selectorModeName(SelectorMode m);

}  // namespace quor
