// The savers and restorers of group selections, smart-group profiles and the
// traffic statistics. A failed save keeps the data marked as changed so the
// next timer run or the shutdown writes it again.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/state_store.h"

namespace quor {
class ConnTable;
class TrafficStats;
}  // namespace quor

namespace quor::app {

// What the groups hand over for the "state" file, in group list order.
struct GroupStateSnapshot {
  std::vector<std::pair<std::string, std::string>> selections;  // select group -> member ("" = nothing)
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> smartProfiles;  // group -> member -> line
};

// Writes "select" (always present) and "smart:<group>" for every non-empty
// profile to the "state" table; warns on failure. Answers whether it was written.
bool saveSelections(const GroupStateSnapshot& groups, StateStore& store, const std::string& cacheId);

// Flushes the connections' byte counts, then writes "traffic" when the
// statistics changed; the changed flag is cleared only by a successful write.
bool saveTrafficStats(ConnTable* conns, TrafficStats& stats, StateStore& store);

// Start-up: loads "traffic" into the statistics (warns when unrecognised).
void restoreTrafficStats(TrafficStats& stats, StateStore& store);

// Start-up: the "state" tables for this profile, or nothing when the file is
// missing, damaged or belongs to another profile.
StateTables loadStateTables(StateStore& store, const std::string& cacheId);

// "smart:<group>" tables of the loaded state, keyed by group name.
std::map<std::string, std::map<std::string, std::string>> smartProfilesOf(const StateTables& state);

}  // namespace quor::app
