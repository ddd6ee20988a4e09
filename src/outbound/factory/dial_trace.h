// The diagnostics switch of the builders: while a diagnostics run builds its
// private copy of an outbound, `wrap` is set and the base dialer and the TLS
// layer of that build are wrapped so that each step is reported. The
// wrapper itself comes from above (the diagnostics), so the builders stay
// below it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/dialer.h"
#include "core/resolver.h"

namespace quor {

struct DialTrace {
  // kind: 0 a direct TCP connect, 1 a hop through an underlying policy, 2 the TLS layer.
  using Wrap = std::function<std::unique_ptr<Dialer>(Dialer& inner, uint32_t kind, std::string label,
                                                     Resolver* resolver)>;
  Wrap wrap;
};

}  // namespace quor
