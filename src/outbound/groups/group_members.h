// Member resolution shared by every group kind: configured names looked up
// in the name index; unknown names and the group itself are removed with a
// warning, a name listed twice is kept twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outbound/outbound_index.h"

namespace quor {

void resolveGroupMembers(std::string_view group, const std::vector<std::string>& configured,
                         const OutboundIndex& index, const Outbound* self, std::vector<std::string>& names,
                         std::vector<Outbound*>& members);

}  // namespace quor
