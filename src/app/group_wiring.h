// The shell's side of the policy groups: what the "state" file keeps of them
// and how saved selections come back at start-up.
#pragma once

#include "app/periodic_saves.h"
#include "app/state_store.h"
#include "outbound/outbound_table.h"

namespace quor::app {

// Selections of the selector groups and profiles of the smart groups, in list order.
GroupStateSnapshot groupStateSnapshot(OutboundTable& table);

// Applies the "select" table to the selector groups named in it.
void restoreSelections(OutboundTable& table, const StateTables& state);

// Selector groups plus smart groups: the groups with latency or probe rounds.
size_t autoGroupCount(const OutboundTable& table);
void pauseGroups(OutboundTable& table);
void resumeGroups(OutboundTable& table);

}  // namespace quor::app
