// The outbound factory's builders for [Proxy] entries of types http / https and h2-connect.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildHttpEntry(EntryBuild& b);
bool buildH2ConnectEntry(EntryBuild& b);

}  // namespace quor
