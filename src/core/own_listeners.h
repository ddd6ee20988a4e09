// The TCP endpoints this process listens on, so a request that would loop
// back into the process itself can be refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor {

void addOwnListener(std::string_view ip, uint16_t port);
void removeOwnListener(std::string_view ip, uint16_t port);

// True when ip:port reaches one of our listeners: the same address, or a
// listener on the wildcard address when `addressIsOurs` (a loopback address
// or one of this host's own).
bool isOwnListener(std::string_view ip, uint16_t port, bool addressIsOurs);

}  // namespace quor
