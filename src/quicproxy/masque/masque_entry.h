// The outbound factory's builder for [Proxy] entries of type masque.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildMasqueEntry(EntryBuild& b);

}  // namespace quor
