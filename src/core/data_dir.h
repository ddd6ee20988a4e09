// Location of the data directory's sub-folders ("state", "subs",
// "rulesets", "capture"), created on demand.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// $QUOR_DATA_DIR (when set and non-empty) or the executable's folder, joined
// with `sub`; when that cannot be made, or we cannot write it, a private
// per-user fallback folder (mode 0700, owned by us, never a symbolic link)
// holding `sub`. An existing root keeps its mode. Always answers a path;
// nothing is cached between calls.
std::string dataDir(std::string_view sub);

}  // namespace quor
