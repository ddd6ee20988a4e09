#include "dns/system_lookup.h"

#include <system_error>
#include <thread>

#include "core/system_resolver.h"

namespace quor {

Result<std::vector<Endpoint>> systemBlockingLookup(const std::string& host, uint16_t port) {
  Result<std::vector<Endpoint>> out = Error::Io;
  SystemResolver().resolve(host, port, [&out](Result<std::vector<Endpoint>> r) { out = std::move(r); });
  return out;
}

bool startLookupThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace quor
