// The blocking operating-system name lookup (SystemResolver) and the detached worker threads
// the resolver's fallback runs it on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/endpoint.h"
#include "core/result.h"

namespace quor {

// getaddrinfo of host; Io when it yields no address.
Result<std::vector<Endpoint>> systemBlockingLookup(const std::string& host, uint16_t port);

// Starts fn on a detached thread; false when the platform refuses a thread.
bool startLookupThread(std::function<void()> fn);

}  // namespace quor
