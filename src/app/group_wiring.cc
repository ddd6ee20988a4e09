#include "app/group_wiring.h"

#include "outbound/groups/selector_outbound.h"

namespace quor::app {

GroupStateSnapshot groupStateSnapshot(OutboundTable& table) {
  GroupStateSnapshot snap;
  for (SelectorOutbound* s : table.selectors)
    snap.selections.emplace_back(std::string(s->name()), std::string(s->savedSelection()));
  if (table.smartOps.saveProfile) {
    for (GroupSlot& g : table.groupSlots)
      if (g.smartView) snap.smartProfiles.emplace_back(g.entry.name, table.smartOps.saveProfile(*g.smartView));
  }
  return snap;
}

void restoreSelections(OutboundTable& table, const StateTables& state) {
  const StateTables::Table* select = state.find("select");
  if (!select) return;
  for (SelectorOutbound* s : table.selectors) {
    auto it = select->find(std::string(s->name()));
    if (it != select->end()) s->restoreSelection(it->second);
  }
}

size_t autoGroupCount(const OutboundTable& table) { return table.selectors.size() + table.smarts.size(); }

void pauseGroups(OutboundTable& table) {
  for (SelectorOutbound* s : table.selectors) s->pause();
  if (table.smartOps.pause)
    for (SmartOutbound* s : table.smarts) table.smartOps.pause(*s);
}

void resumeGroups(OutboundTable& table) {
  for (SelectorOutbound* s : table.selectors) s->resume();
  if (table.smartOps.resume)
    for (SmartOutbound* s : table.smarts) table.smartOps.resume(*s);
}

}  // namespace quor::app
