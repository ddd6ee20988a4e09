// The /scripts route: the script list, a reload of the [Script] rules and a
// manual run of a cron script.
#include <memory>

#include "control/control_facade.h"
#include "control/api_server.h"

namespace quor::control {

namespace {

ApiJson scriptDocument(const ControlFacade::ScriptInfo& s) {
  ApiJson e = ApiJson::object();
  e["name"] = s.name;
  e["type"] = s.type;
  e["loaded"] = s.loaded;
  e["trigger"] = s.type == "cron" ? s.cronexp : s.pattern;
  e["path"] = s.path;
  e["nextMs"] = s.nextMs;
  e["lastMs"] = s.lastRunMs;
  return e;
}

}  // namespace

Response ApiServer::scriptsRoute(const Request& req) {
  const ControlFacade::ScriptHandlers& h = facade_->scripts();
  if (!h.list) return errorResponse(501, "Script runtime unavailable");
  if (req.method == "GET") {
    ApiJson list = ApiJson::array();
    for (const auto& s : h.list()) list.push_back(scriptDocument(s));
    Response r = jsonResponse(ApiJson{{"scripts", std::move(list)}});
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  if (req.method != "POST") return errorResponse(405, "Expected GET or POST");
  ApiJson body = ApiJson::parse(req.body, nullptr, false);
  if (!body.is_object()) return errorResponse(400, "Expected script action");
  auto action = body.find("action");
  if (action != body.end() && action->is_string() && action->get<std::string>() == "reload") {
    if (!h.reapply) return errorResponse(501, "Script reload unavailable");
    h.reapply();
    return emptyResponse(204);
  }
  auto name = body.find("name");
  if (action == body.end() || !action->is_string() || action->get<std::string>() != "run" || name == body.end() ||
      !name->is_string())
    return errorResponse(400, "Expected run action and script name");
  const std::string wanted = name->get<std::string>();
  const ControlFacade::ScriptInfo* found = nullptr;
  const std::vector<ControlFacade::ScriptInfo> all = h.list();
  for (const auto& s : all)
    if (s.name == wanted) {
      found = &s;
      break;
    }
  if (!found) return errorResponse(404, "Script not found");
  if (!found->loaded || found->type != "cron") return errorResponse(409, "Only loaded cron scripts can run manually");
  if (!h.run) return errorResponse(501, "Script run unavailable");
  // A refused run reports "busy" at once; any other outcome comes later and is not reported here.
  auto busy = std::make_shared<bool>(false);
  bool started = h.run(wanted, [busy](ControlFacade::ScriptRunResult r) { *busy = r.status == "busy"; });
  if (!started) return errorResponse(503, "Script runtime unavailable");
  if (*busy) return errorResponse(503, "Script runner busy");
  return emptyResponse(202);
}

}  // namespace quor::control
