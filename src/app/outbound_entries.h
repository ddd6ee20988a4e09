// The one place a [Proxy] type word is mapped to its builder: the
// protocols stand above the outbound factory, so their branches are handed
// to it from here.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

// The factory's type table, every type this build has.
EntryBuilders outboundEntries();

}  // namespace quor
