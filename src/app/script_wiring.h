// The script half of applying the [Script] configuration: the rule list of
// every apply, the script runtime (store, host, runner, cron scheduler)
// made the first time it is needed, the remote-script fetcher, and the
// facade's script list and run handlers. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/control_facade_impl.h"
#include "config/config.h"
#include "core/event_loop.h"
#include "script/cron_scheduler.h"
#include "script/remote_fetcher.h"
#include "script/runner.h"
#include "script/script_rules.h"
#include "script/script_services.h"
#include "script/script_store.h"

namespace quor {
class Dispatcher;
}  // namespace quor

namespace quor::app {

constexpr uint64_t kScriptMemoryLimit = 134217728;

struct ScriptRuntime {
  EventLoop* loop = nullptr;
  script::ScriptServices* services = nullptr;
  Dispatcher* dispatcher = nullptr;  // given the http scripts of every apply
  std::string stateFolder;
  std::string profileFolder;
  std::shared_ptr<script::Store> store;
  std::shared_ptr<script::Runner> runner;  // held weakly by the MITM sessions' scripts
  std::unique_ptr<script::CronScheduler> cron;
  std::shared_ptr<script::Rules> rules;  // the list last built
  std::unique_ptr<script::RemoteFetcher> fetcher;
  // Installed after the first apply: a changed remote script re-applies.
  std::function<void()> remoteUpdatedHook;
};

// Builds and publishes a new rule list from the [Script] lines, creates the
// runtime on first need, reschedules cron rules, hands the http scripts to
// the dispatcher and syncs remote scripts.
std::shared_ptr<script::Rules> applyScripts(ScriptRuntime& rt, const MitmCfg& mitm);

// Installs the facade's script handlers and the remote-scripts-updated hook;
// both re-apply through `reapply`.
void installScriptHandlers(ScriptRuntime& rt, AppControlFacade& facade, std::function<void()> reapply);

// The control API address from "api-listen" for the services' guard.
void guardControlApi(script::ScriptServices& services, const std::string& apiListen);

std::vector<control::ControlFacade::ScriptInfo> listScripts(const ScriptRuntime& rt);
// False (callback dropped) without a runtime or a script of that name.
bool runScriptNow(ScriptRuntime& rt, const std::string& name,
                  std::function<void(control::ControlFacade::ScriptRunResult)> done);
control::ControlFacade::ScriptRunResult scriptRunResult(const script::Outcome& outcome);

// The control API's module download, through the script services.
void downloadForApi(script::Services& services, const std::string& url,
                    std::function<void(std::string body, std::string disposition, std::string error)> done);

}  // namespace quor::app
