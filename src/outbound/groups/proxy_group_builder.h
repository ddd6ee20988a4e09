// Turns one [Proxy Group] entry into its group: every parameter checked with
// a warning and a fallback to its default, the settings and the group object
// left in the slot. Members are resolved later by the outbound table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "outbound/groups/group_settings.h"
#include "outbound/groups/group_slot.h"

namespace quor {

struct NetworkState;

// Longest interval a group accepts; larger values would overflow the timer.
inline constexpr uint32_t kMaxGroupIntervalMs = 24u * 3600u * 1000u;

class ProxyGroupBuilder {
 public:
  explicit ProxyGroupBuilder(const NetworkState* network) : network_(network) {}
  // False when the type is not recognised (the slot then holds no group).
  // A built group with settings its type never read gets one warning naming them.
  bool operator()(const Config& config, const ProxyGroupCfg& entry, GroupSlot& slot) const;

 private:
  bool build(const Config& config, const ProxyGroupCfg& entry, GroupSlot& slot) const;

  const NetworkState* network_;
};

std::string getGroupParam(const ProxyGroupCfg& entry, std::string_view key);
std::vector<PolicyPriorityEntry> parsePolicyPriority(std::string_view value, const ProxyGroupCfg& entry);
bool parseTestUrl(std::string_view url, std::string& host, uint16_t& port);
bool parseLbStrategy(std::string_view text, LbStrategy& out);

}  // namespace quor
