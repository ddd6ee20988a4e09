// The build slot of one [Proxy Group] entry: a copy of the entry, the
// settings derived from it, the group (owned as an Outbound) with exactly one
// typed view, and the outbound table's bound and started flags.
#pragma once

#include <memory>

#include "config/config.h"
#include "outbound/groups/group_settings.h"
#include "outbound/outbound.h"

namespace quor {

class SelectorOutbound;
class SmartOutbound;
class SubnetOutbound;

struct GroupSlot {
  ProxyGroupCfg entry;
  SelectorSettings selector;
  SmartSlotSettings smart;
  SelectorOutbound* selectorView = nullptr;
  SmartOutbound* smartView = nullptr;
  SubnetOutbound* subnetView = nullptr;
  bool bound = false;
  bool started = false;
  std::shared_ptr<Outbound> outbound;

  GroupSlot() = default;
  GroupSlot(GroupSlot&&) noexcept = default;
  GroupSlot& operator=(GroupSlot&&) noexcept = default;
};

}  // namespace quor
