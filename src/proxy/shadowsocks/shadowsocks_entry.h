// The outbound factory's builder for [Proxy] entries of types ss / shadowsocks.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildShadowsocksEntry(EntryBuild& b);

}  // namespace quor
