// The outbound factory's builder for [Proxy] entries of type trojan.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildTrojanEntry(EntryBuild& b);

}  // namespace quor
