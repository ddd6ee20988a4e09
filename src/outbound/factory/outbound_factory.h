// Turns one [Proxy] entry into one Outbound of its protocol, with every
// dialer and packet dialer it works through, all left in the entry's slot.
// The common head (ip-version, underlying-proxy chain check, transport
// misuse) runs first, then the branch its type table names.
#pragma once

#include "config/config.h"
#include "outbound/factory/build_context.h"
#include "outbound/factory/entry_builders.h"
#include "outbound/factory/proxy_slot.h"

namespace quor {

class OutboundFactory {
 public:
  OutboundFactory(BuildContext ctx, EntryBuilders builders) : ctx_(std::move(ctx)), builders_(std::move(builders)) {}

  // True when slot.outbound holds the new outbound; false when the entry is
  // skipped, after exactly one message saying why. A built entry of the
  // profile's own with settings its type never read gets one warning naming them;
  // a subscription's built entry leaves those not set by [Proxy Override] in
  // slot.unreadKeys instead, unsaid.
  bool build(const Config& config, const OutboundCfg& entry, ProxySlot& slot) const;

  const BuildContext& context() const { return ctx_; }

 private:
  // `reached`: the type's own builder ran (only then are keys it left
  // unread worth naming).
  bool buildEntry(const Config& config, const OutboundCfg& entry, ProxySlot& slot, bool& reached) const;

  BuildContext ctx_;
  EntryBuilders builders_;
};

}  // namespace quor
