// The branches of the outbound factory, one per protocol family, and the
// type table that picks them: one row per type word, aliases as rows of
// their own. A row without a builder is a kind this build does not have yet.
#pragma once

#include <span>
#include <string_view>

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
  std::string_view type;
  EntryBuilder build;  // null: not in this build yet
};

std::span<const OutboundType> outboundTypes();
const OutboundType* findOutboundType(std::string_view type);

bool buildDirectEntry(EntryBuild& b);
bool buildShadowsocksEntry(EntryBuild& b);
bool buildHttpEntry(EntryBuild& b);
bool buildH2ConnectEntry(EntryBuild& b);
bool buildSocks5Entry(EntryBuild& b);
bool buildTrojanEntry(EntryBuild& b);
bool buildVlessEntry(EntryBuild& b);
bool buildAnyTlsEntry(EntryBuild& b);
bool buildSnellEntry(EntryBuild& b);
bool buildMieruEntry(EntryBuild& b);
bool buildFenkEntry(EntryBuild& b);
bool buildHysteria2Entry(EntryBuild& b);
bool buildMasqueEntry(EntryBuild& b);

}  // namespace quor
