// The branches of the outbound factory, one per protocol family, and the
// type table that picks them: one row per type word, aliases as rows of
// their own. The protocols stand above this room, so the wiring above them
// fills the table (app/outbound_entries.h). A row without a builder is a
// kind this build does not have yet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "outbound/factory/build_context.h"
#include "outbound/factory/proxy_slot.h"

namespace quor {

// Everything a branch is handed; the head has already run.
struct EntryBuild {
  const BuildContext& ctx;
  const Config& config;
  const OutboundCfg& entry;
  ProxySlot& slot;
  bool hasUnderlying;  // an underlying policy other than DIRECT/REJECT
};

using EntryBuilder = bool (*)(EntryBuild& b);

struct OutboundType {
  std::string type;
  EntryBuilder build;  // null: not in this build yet
};

class EntryBuilders {
 public:
  // A type word added again takes the new builder.
  void add(std::string_view type, EntryBuilder build);
  const OutboundType* find(std::string_view type) const;

 private:
  std::vector<OutboundType> types_;
};

// DIRECT needs no protocol, so its branch lives here.
bool buildDirectEntry(EntryBuild& b);

}  // namespace quor
