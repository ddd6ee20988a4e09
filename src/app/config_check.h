// The configuration check: whether a profile text would load and what the
// running system would make of it, from the same loading, expansion and
// building steps as start-up run on scratch copies. Nothing it builds
// survives it; no subscription is fetched.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/control_facade.h"
#include "config/config.h"
#include "core/config_diagnostics.h"
#include "outbound/outbound_table.h"

namespace quor {
class RuleRouter;
}

namespace quor::app {

struct ConfigCheckContext {
  std::string profilePath;  // the start-up profile
  std::string stateFolder;
  std::vector<std::string> builtinNames;
  ProxyBuilder proxyBuilder;
  GroupBuilder groupBuilder;
  std::function<std::shared_ptr<RuleRouter>(const Config&)> buildRouter;
};

// The [MITM] host list, the rewrite sections and the [Script] lines, each
// line through its own parser on scratch rule sets.
void checkMitmAndScriptLines(control::ControlFacade::ValidateReport& report, const ModuleProfile& profile,
                             const std::string& stateFolder, const std::string& profilePath);

// An empty path checks the text against the start-up profile's modules.
control::ControlFacade::ValidateReport checkConfig(const ConfigCheckContext& ctx, const std::string& text,
                                                   const std::string& path);

// The collector's messages as issues: errors when failed or at error level,
// else warnings; a failure without an error message still gets one.
void addCollectedIssues(control::ControlFacade::ValidateReport& report, const ConfigDiagnostics& collector,
                        const std::string& stage, const std::string& name, bool failed);

}  // namespace quor::app
