// Completes every group's member list from its sources, refuses reference
// cycles and adds the built-in "GLOBAL" group.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quor {

struct GroupExpandReport {
  std::vector<std::string> errors;    // non-empty: the configuration is refused
  std::vector<std::string> warnings;
};

using GroupGraph = std::map<std::string, std::vector<std::string>>;

// Groups inside groups, at most: a dial through a group passes every level,
// and real profiles nest a few.
constexpr size_t kMaxGroupNesting = 32;

GroupExpandReport expandProxyGroups(std::vector<ProxyGroupCfg>& groups,
                                    const std::vector<OutboundCfg>& proxies);
// Empty without a cycle, else "A → B → A".
std::string findGroupCycle(const GroupGraph& graph);
// Of an acyclic graph: a group with more than `limit` levels of groups
// beneath it, or empty.
std::string findDeepGroup(const GroupGraph& graph, size_t limit);
GroupGraph buildGroupGraph(const std::vector<ProxyGroupCfg>& groups);
std::vector<std::string> splitGroupNames(std::string_view text);
void addGlobalGroup(std::vector<ProxyGroupCfg>& groups, const std::vector<OutboundCfg>& proxies);

}  // namespace quor
