// The Resolver that asks the operating system's name service. It blocks and
// answers on the calling thread, so it runs on lookup threads only.
#pragma once

#include "core/resolver.h"

namespace quor {

class SystemResolver final : public Resolver {
 public:
  // Io when the lookup fails or yields no IPv4 or IPv6 address; otherwise
  // every address in the system's order, each with the host and port.
  void resolve(std::string_view host, uint16_t port, Completion done) override;
};

}  // namespace quor
