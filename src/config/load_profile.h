// The profile with its enabled modules applied: what start-up, reload and the
// configuration check load.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quor {

// With a text the file is not read (the path still locates the modules);
// with a module list the enabled-module list file is not read. A failure
// leaves its message in out.message.
void loadProfile(ModuleProfile& out, const std::string& path,
                 std::optional<std::string_view> text = std::nullopt,
                 std::optional<std::vector<std::string>> modules = std::nullopt);

}  // namespace quor
