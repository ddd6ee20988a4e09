#include "app/group_wiring.h"

#include "outbound/groups/selector_outbound.h"
#include "outbound/groups/smart_outbound.h"

namespace quor::app {

GroupStateSnapshot groupStateSnapshot(OutboundTable& table) {
  GroupStateSnapshot snap;
  for (SelectorOutbound* s : table.selectors)
    snap.selections.emplace_back(std::string(s->name()), std::string(s->savedSelection()));
  for (GroupSlot& g : table.groupSlots)
    if (g.smartView) snap.smartProfiles.emplace_back(g.entry.name, g.smartView->saveProfile());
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
  for (SmartOutbound* s : table.smarts) s->pause();
}

void resumeGroups(OutboundTable& table) {
  for (SelectorOutbound* s : table.selectors) s->resume();
  for (SmartOutbound* s : table.smarts) s->resume();
}

}  // namespace quor::app
