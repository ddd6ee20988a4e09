// What a reload changes: settings applied in place, proxy and group changes,
// and the settings that only take effect after a restart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace quor {

struct ConfigDiff {
  bool rulesChanged = false;
  bool hostsChanged = false;
  bool logLevelChanged = false;
  bool modeChanged = false;
  bool rulesetUpdateIntervalChanged = false;
  bool siteIconsChanged = false;
  bool sniffChanged = false;
  bool managedConfigChanged = false;
  bool mitmChanged = false;
  std::vector<std::string> proxiesAdded;
  std::vector<std::string> proxiesRemoved;
  std::vector<std::string> proxiesChanged;
  std::vector<std::string> groupsAdded;
  std::vector<std::string> groupsRemoved;
  std::vector<std::string> groupsChanged;
  std::vector<std::string> proxiesUnchanged;
  std::vector<std::string> groupsUnchanged;
  std::vector<std::string> restartItems;  // setting names, in a fixed order
};

ConfigDiff diffConfig(const Config& running, const Config& next);

// Entry comparisons the outbound table uses to keep objects across a reload.
bool sameOutboundSettings(const OutboundCfg& a, const OutboundCfg& b);
bool sameGroupSettings(const ProxyGroupCfg& a, const ProxyGroupCfg& b);

// Due test of a periodic refresh; times in ms on one clock, 0 = never.
bool isRefreshDue(uint32_t intervalSec, uint64_t lastSuccessMs, uint64_t lastAttemptMs, uint64_t nowMs);

}  // namespace quor
