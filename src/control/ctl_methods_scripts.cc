// Methods on user scripts: the list and a run by hand, answered from the
// run's completion on the loop.
#include "control/control_facade.h"
#include "control/ctl_params.h"
#include "control/ctl_server.h"

namespace quor {

bool CtlServer::runScriptMethod(const Request& r) {
  const std::string& m = r.method;
  if (m != "script.list" && m != "script.run") return false;
  const control::ControlFacade::ScriptHandlers& h = facade_.scripts();
  if (!h.list) return fail(r, 1002, "本次运行没有脚本运行时"), true;
  if (m == "script.list") {
    Json list = Json::array();
    for (const auto& s : h.list()) {
      Json e{{"name", s.name}, {"type", s.type}, {"loaded", s.loaded}};
      if (!s.pattern.empty()) e["pattern"] = s.pattern;
      if (!s.cronexp.empty()) e["cronexp"] = s.cronexp;
      if (!s.url.empty()) e["url"] = s.url;
      if (s.nextMs != 0) e["nextMs"] = s.nextMs;
      list.push_back(std::move(e));
    }
    reply(r, Json{{"scripts", std::move(list)}});
    return true;
  }
  std::string name = paramString(r.params, "name");
  if (name.empty()) return fail(r, 1000, "缺少 name"), true;
  auto done = [this, alive = alive_, client = r.client, id = r.id](control::ControlFacade::ScriptRunResult result) {
    if (alive->load()) replyScriptRun(client, id, result.status, result.elapsedMs, result.error);
  };
  if (!h.run || !h.run(name, std::move(done))) fail(r, 1004, "没有这个脚本（或远程脚本还没下载到）");
  return true;
}

void CtlServer::replyScriptRun(uint64_t client, uint64_t id, const std::string& status, uint64_t elapsedMs,
                               const std::string& error) {
  Json data{{"status", status}, {"elapsedMs", elapsedMs}};
  if (!error.empty()) data["error"] = error;
  sendReply(client, id, std::move(data));
}

}  // namespace quor
