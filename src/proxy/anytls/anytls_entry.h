// The outbound factory's builder for [Proxy] entries of type anytls.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildAnyTlsEntry(EntryBuild& b);

}  // namespace quor
