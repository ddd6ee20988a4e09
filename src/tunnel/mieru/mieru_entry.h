// The outbound factory's builder for [Proxy] entries of type mieru.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildMieruEntry(EntryBuild& b);

}  // namespace quor
