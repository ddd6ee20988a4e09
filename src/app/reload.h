// Reload: a freshly loaded profile replaces the running configuration while
// the process keeps running. What can change at run time is applied in place
// in a fixed order; start-up-only settings are reported as needing a restart.
// Outbounds and groups a rebuild took out of service are freed by
// reclaimRetired once no connection can still reach them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control_facade_impl.h"
#include "config/config.h"

namespace quor {
class Dispatcher;
class DnsResolver;
class EventLoop;
class HotRouter;
class RuleRouter;
struct OutboundTable;
}  // namespace quor

namespace quor::app {

struct DnsSetup;

// References to the running components, filled once by quorMain; the reload
// owns none of them. A hook left empty is a component this run lacks.
struct ReloadContext {
  Config* running = nullptr;
  std::string profilePath;  // the one given at start-up
  std::vector<std::string> runningModules;
  std::vector<std::string> pendingRestartItems;
  AppControlFacade* facade = nullptr;
  DnsSetup* dns = nullptr;
  // Resolvers of the whole run besides the default one (the DoH bootstrap,
  // the [DNS Server] groups) whose idle DoH connections, which may run
  // through replaced outbounds, are dropped after a rebuild; the proxies'
  // own resolvers are taken from the outbound table each time.
  std::vector<DnsResolver*> extraResolvers;
  OutboundTable* outboundTable = nullptr;
  std::vector<std::shared_ptr<Outbound>>* builtins = nullptr;
  std::function<void()> saveSelections;
  Dispatcher* dispatcher = nullptr;
  HotRouter* hotRouter = nullptr;
  std::function<std::shared_ptr<RuleRouter>(const Config&)> buildRouter;
  EventLoop* loop = nullptr;
  const bool* deviceAsleep = nullptr;

  // Components that join as they exist.
  std::function<void(const ModuleProfile& next, bool caChanged)> applyMitmAndScripts;
  std::function<void()> restartRuleSets;
  std::function<void(bool enabled, bool asleep)> setIconsActive;
  std::function<void()> restartIcons;
  std::function<void()> resetScriptClient;
  // Re-fetches the listed subscription groups' sources, then reloads.
  std::function<void(const std::vector<std::string>& groups)> refetchSubscriptions;
  // The state folder validateProfile checks against.
  std::string stateFolder;
};

// Loads and prepares a profile; out.message is empty on success.
void reloadProfile(ReloadContext& ctx, ModuleProfile& out, const std::string& profilePath,
                   std::optional<std::vector<std::string>> modules = std::nullopt);

// Applies a prepared profile.
void applyReload(ReloadContext& ctx, control::ControlFacade::ReloadReport& report, ModuleProfile& prepared);

// The reload handler: an empty path is the start-up profile.
control::ControlFacade::ReloadReport handleReload(ReloadContext& ctx, const std::string& profilePath);

// The module handler: list, preview or set (which applies a reload) the
// enabled modules of the start-up profile.
control::ControlFacade::ModuleReport runModuleAction(ReloadContext& ctx, control::ControlFacade::ModuleAction action,
                                                     const std::optional<std::vector<std::string>>& names);

// One reclaim round over the retired generations (every 10 s); now in
// monotonic ms. Answers the number of slots destroyed.
size_t reclaimRetired(ReloadContext& ctx, uint64_t nowMs);

}  // namespace quor::app
