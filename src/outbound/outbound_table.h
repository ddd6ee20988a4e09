// Every live policy of one run: the proxy and group slots of the current
// generation, the name index they are found by, the selector list, the
// udp-outbound override and the generations a rebuild retired. Unchanged
// entries carry over from generation to generation with their objects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "outbound/factory/proxy_slot.h"
#include "outbound/groups/group_slot.h"
#include "outbound/outbound_index.h"

namespace quor {

class EventLoop;
class SelectorOutbound;
class SmartOutbound;

using ProxyBuilder = std::function<bool(const Config&, const OutboundCfg&, ProxySlot&)>;
using GroupBuilder = std::function<bool(const Config&, const ProxyGroupCfg&, GroupSlot&)>;
using SmartProfile = std::map<std::string, std::string>;  // member -> profile line

struct RetiredGeneration {
  uint64_t retiredMonoMs = 0;
  int64_t retiredWallMs = 0;
  std::vector<std::string> names;  // proxies first, then groups
  std::vector<ProxySlot> proxies;
  std::vector<GroupSlot> groups;
};

struct OutboundTable {
  explicit OutboundTable(OutboundIndex& index) : index(index) {}
  OutboundTable(const OutboundTable&) = delete;
  OutboundTable& operator=(const OutboundTable&) = delete;

  std::vector<ProxySlot> proxySlots;
  std::vector<GroupSlot> groupSlots;
  ProxyBuilder proxyBuilder;
  GroupBuilder groupBuilder;
  OutboundIndex& index;  // shared with every policy look-up
  std::vector<SelectorOutbound*> selectors;
  std::vector<SmartOutbound*> smarts;
  // The dispatcher's own name map, refilled with the index's entries.
  std::function<void()> clearRegistry;
  std::function<void(Outbound*)> registerOutbound;
  std::vector<std::shared_ptr<Outbound>> builtins;
  std::map<std::string, SmartProfile> restoredSmartProfiles;
  const bool* startPausedHold = nullptr;
  const bool* asleep = nullptr;
  EventLoop* loop = nullptr;
  Outbound* udpOverride = nullptr;
  std::vector<RetiredGeneration> retired;

  std::vector<Outbound*> proxyOutbounds() const;
  std::vector<Outbound*> groupOutbounds() const;
};

void buildOutboundTable(OutboundTable& table, const Config& config);

// Empty when every policy a recorded [Rule] or [DNS Server] line names can be
// built; else "<location> unknown or invalid policy: <name>" for the first.
std::string validatePolicyRefs(const ProxyBuilder& proxyBuilder, const GroupBuilder& groupBuilder,
                               const Config& config);

}  // namespace quor
