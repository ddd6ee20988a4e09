// The outbound factory's builder for [Proxy] entries of type vless.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildVlessEntry(EntryBuild& b);

}  // namespace quor
