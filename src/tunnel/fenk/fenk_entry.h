// The outbound factory's builder for [Proxy] entries of type fenk.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildFenkEntry(EntryBuild& b);

}  // namespace quor
