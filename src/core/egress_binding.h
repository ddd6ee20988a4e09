// Ties outgoing sockets to an interface: an explicit one, or the process-wide
// default egress interface that keeps our own traffic off the TUN adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/event_loop.h"

namespace quor {

// 0 = none. Written and read on the loop thread only.
extern uint32_t egressIfIndex;

// When installed (by an embedding host), replaces all interface binding.
extern std::function<bool(Socket)> socketHook;

// Binds the socket to the interface; index 0 binds nothing and answers true.
bool bindToInterface(Socket s, bool ipv6, uint32_t ifIndex);

// The interface of the lowest-metric IPv4 default route that has a gateway
// and leaves through an interface that is up and neither loopback nor a
// tunnel; 0 when none qualifies.
uint32_t defaultEgressIfIndex();

// An interface given as a decimal index or by name; 0 when it is neither a
// non-zero index nor the name of an existing interface.
uint32_t interfaceIndexFromText(std::string_view text);

// Whether an interface with this index exists now.
bool interfaceIndexExists(uint32_t index);

}  // namespace quor
