// The routing interface: a target with its process, source and request facts
// goes in, a policy name comes out. An empty answer from matchWithFlags means
// the caller is to look up what the flags name and ask again.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/endpoint.h"
#include "rules/process_ctx.h"

namespace quor {

class Router {
 public:
  // The matching rule: its keyword ("MATCH" when none did) and value (the
  // rule-set name for RULE-SET). Views live as long as the router.
  struct MatchInfo {
    std::string_view rule;
    std::string_view value;
  };
  // Both cleared at the start of each call.
  struct LookupFlags {
    bool needDns = false;
    bool needProcess = false;
  };

  virtual ~Router() = default;
  // Rules that would need more information do not match.
  virtual std::string_view match(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                 const ProcessCtx& ctx) const = 0;
  // With null flags this behaves like match().
  virtual std::string_view matchWithFlags(const Endpoint& target, std::string_view inbound, MatchInfo* info,
                                          LookupFlags* flags, const ProcessCtx& ctx) const = 0;
};

// Per-rule outcome.
enum class MatchResult : int { Match = 0, NoMatch = 1, NeedInfo = 2 };

}  // namespace quor
