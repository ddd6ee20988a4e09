// Turns a name into addresses. Implemented by the DNS resolver and by the
// operating system's name service (SystemResolver).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/endpoint.h"
#include "core/result.h"

namespace quor {

class Resolver {
 public:
  // Each endpoint carries host, ip, port and ipv6; the list may be empty.
  using Completion = std::function<void(Result<std::vector<Endpoint>>)>;

  virtual ~Resolver() = default;
  virtual void resolve(std::string_view host, uint16_t port, Completion done) = 0;
  virtual void onNetworkChange() {}
  virtual void setNoSystemFallback(bool on) {}
  // Number of cache entries dropped.
  virtual size_t clearCache() { return 0; }
  virtual void prewarm() {}
};

}  // namespace quor
