// The outbound factory's builder for [Proxy] entries of types hysteria2 / hy2.
#pragma once

#include "outbound/factory/entry_builders.h"

namespace quor {

bool buildHysteria2Entry(EntryBuild& b);

}  // namespace quor
