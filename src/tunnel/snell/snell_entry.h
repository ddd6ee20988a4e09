// The outbound factory's builder for [Proxy] entries of type snell.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildSnellEntry(EntryBuild& b);

}  // namespace quor
