// The check of the lines that modules added to a profile, with the parser of
// the component that will consume each one, before the profile is used.
#pragma once

#include <string>

#include "config/config.h"

namespace quor::app {

// Empty when the profile may be used; else the first failing module line as
// "<file>:<line> [<section>] <message>" (a DNS problem comes as it is).
// stateFolder is the data directory's "state" folder.
std::string validateProfile(ModuleProfile& profile, const std::string& stateFolder);

}  // namespace quor::app
