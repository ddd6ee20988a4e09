// The route of the shell's own fetches (a script's HTTP requests, site
// icons): the current rules decide, under the inbound name given; the route
// mode steers the user's traffic only.
#pragma once

#include <string>

#include "outbound/dialer_adapters.h"
#include "rules/hot_router.h"

namespace quor::app {

// Follows the router's swaps; the router outlives the route.
RoutedDialer::Route rulesRoute(const HotRouter& router, std::string inbound);

}  // namespace quor::app
