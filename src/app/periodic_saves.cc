#include "app/periodic_saves.h"

#include "core/log.h"
#include "dispatch/conn_table.h"
#include "dispatch/traffic_stats.h"

namespace quor::app {

namespace {
constexpr std::string_view kSmartPrefix = "smart:";
}

bool saveSelections(const GroupStateSnapshot& groups, StateStore& store, const std::string& cacheId) {
  StateTables tables;
  StateTables::Table select;
  for (const auto& [group, member] : groups.selections) {
    if (!member.empty()) select.emplace(group, member);  // the first entry of a name wins
  }
  tables.set("select", std::move(select));
  for (const auto& [group, profile] : groups.smartProfiles) {
    if (!profile.empty()) tables.set(std::string(kSmartPrefix) + group, profile);
  }
  if (store.save("state", buildStateFile(tables, cacheId))) return true;
  logWarn("[state] selection / smart profile could not be saved to disk (will revert to defaults on next start)");
  return false;
}

bool saveTrafficStats(ConnTable* conns, TrafficStats& stats, StateStore& store) {
  if (conns) conns->flushDeltas();
  if (!stats.dirty()) return true;
  if (store.save("traffic", stats.save())) {
    stats.clearDirty();
    return true;
  }
  logWarn("traffic stats failed to save to disk");
  return false;
}

void restoreTrafficStats(TrafficStats& stats, StateStore& store) {
  auto text = store.load("traffic");
  if (text && !stats.load(*text)) {
    logWarn("traffic stats file format not recognized, discarding (starting from zero)");
  }
}

StateTables loadStateTables(StateStore& store, const std::string& cacheId) {
  StateTables tables;
  auto text = store.load("state");
  if (text && !parseStateFile(*text, cacheId, tables)) tables.clear();
  return tables;
}

std::map<std::string, std::map<std::string, std::string>> smartProfilesOf(const StateTables& state) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const auto& [name, table] : state.all()) {
    if (name.size() >= kSmartPrefix.size() && name.compare(0, kSmartPrefix.size(), kSmartPrefix) == 0) {
      out.emplace(name.substr(kSmartPrefix.size()), table);
    }
  }
  return out;
}

}  // namespace quor::app
