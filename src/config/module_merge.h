// Applying a module (a small profile fragment) over a loaded profile.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace quor {

// Applies one module text; the path names the module in every entry and
// message, and its folder is the base of the module's relative scripts.
// Returns the first problem, or the empty text when the module applied.
std::string applyModule(ModuleProfile& profile, std::string_view modulePath, std::string_view text);

// One [General] or [MITM] module line, with the list operators "%APPEND%" and
// "%INSERT%". May rename the entry's key ("doh-server").
std::string applyModuleSetting(ModuleProfile& profile, ModuleEntry& entry);

}  // namespace quor
