// The outbound factory's builder for [Proxy] entries of types socks5 / socks.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildSocks5Entry(EntryBuild& b);

}  // namespace quor
