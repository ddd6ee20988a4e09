#include "core/interface_table.h"

#include "core/monotonic_clock.h"

namespace quor {

std::string InterfaceTable::find(std::string_view address) { return findAt(address, monotonicMs()); }

std::string InterfaceTable::findAt(std::string_view address, uint64_t now) {
  if (address.empty()) return {};
  if (!loaded_ || now - refreshedAt_ >= 30000) refresh(now);
  std::string key(address);
  auto it = byAddress_.find(key);
  if (it == byAddress_.end() && now - refreshedAt_ >= 5000) {
    refresh(now);
    it = byAddress_.find(key);
  }
  return it == byAddress_.end() ? std::string() : it->second;
}

}  // namespace quor
