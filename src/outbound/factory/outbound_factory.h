// Turns one [Proxy] entry into one Outbound of its protocol, with every
// dialer and packet dialer it works through, all left in the entry's slot.
// The common head (ip-version, underlying-proxy chain check, transport
// misuse) runs first, then the branch the type table names.
#pragma once

#include "config/config.h"
#include "outbound/factory/build_context.h"
#include "outbound/factory/proxy_slot.h"

namespace quor {

class OutboundFactory {
 public:
  explicit OutboundFactory(BuildContext ctx) : ctx_(std::move(ctx)) {}

  // True when slot.outbound holds the new outbound; false when the entry is
  // skipped, after exactly one message saying why.
  bool build(const Config& config, const OutboundCfg& entry, ProxySlot& slot) const;

  const BuildContext& context() const { return ctx_; }

 private:
  BuildContext ctx_;
};

}  // namespace quor
