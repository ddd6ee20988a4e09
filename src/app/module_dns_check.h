// The check of the [DNS Server] and [DNS Rule] lines that modules added,
// against the profile's groups and the rule sets its rules name.
#pragma once

#include <string>

#include "config/config.h"

namespace quor::app {

// Empty when the DNS lines that modules added are sound; otherwise the first
// problem, prefixed with the module line's location.
std::string validateModuleDns(const ModuleProfile& profile);

}  // namespace quor::app
