// The configuration routes: the profile text with its etag and backups, and
// run-time switches.
#include <cctype>
#include "core/ascii.h"
#include <cstdlib>

#include "control/control_facade.h"
#include "config/config.h"
#include "control/api_documents.h"
#include "control/api_server.h"
#include "core/log.h"

namespace quor::control {

namespace {

int64_t listenPort(const std::string& setting) {
  size_t colon = setting.rfind(':');
  if (setting.empty() || colon == std::string::npos) return 0;
  return std::atol(setting.c_str() + colon + 1);
}

ApiJson countsJson(const ControlFacade::ReloadReport::Counts& c) {
  ApiJson o = ApiJson::object();
  o["added"] = c.added;
  o["removed"] = c.removed;
  o["changed"] = c.changed;
  return o;
}

void addReloadReport(ApiJson& o, const ControlFacade::ReloadReport& r) {
  o["applied"] = r.applied;
  o["needRestart"] = r.needRestart;
  o["unchanged"] = r.unchanged;
  o["proxies"] = countsJson(r.proxies);
  o["groups"] = countsJson(r.groups);
}

ApiJson writeResultJson(const ControlFacade::ConfigWriteResult& w) {
  ApiJson o = ApiJson::object();
  o["ok"] = true;
  o["etag"] = w.etag;
  if (!w.backup.empty()) o["backup"] = w.backup;
  if (w.report) addReloadReport(o, *w.report);
  return o;
}

int32_t writeStatus(int32_t code, bool restore) {
  switch (code) {
    case 0: return 200;
    case 1: return 501;
    case 2: return 400;
    case 3: return restore ? 500 : 413;
    case 4: return 400;
    case 5: return restore ? 500 : 409;
    case 6: return 404;
    case 8: return 501;
    default: return 500;
  }
}

}  // namespace

Response ApiServer::routeConfigs(const Request& req, const std::vector<std::string>& seg) {
  ControlFacade& f = *facade_;
  const std::string& m = req.method;
  auto notAllowed = [] { return errorResponse(405, "method not allowed"); };
  if (seg.size() == 2 && seg[1] == "raw") {
    if (m != "GET") return notAllowed();
    auto file = f.readConfig();
    if (!file.ok) return errorResponse(f.profilePath().empty() ? 501 : 500, file.error);
    ApiJson o = ApiJson::object();
    o["path"] = file.path;
    o["content"] = file.text;
    o["etag"] = file.etag;
    o["size"] = static_cast<uint64_t>(file.text.size());
    return jsonResponse(o);
  }
  if (seg.size() == 2 && seg[1] == "backups") {
    if (m != "GET") return notAllowed();
    if (f.profilePath().empty()) return errorResponse(501, "config file path not available");
    ApiJson list = ApiJson::array();
    for (const auto& b : f.listBackups()) {
      ApiJson e = ApiJson::object();
      e["name"] = b.name;
      e["size"] = static_cast<uint64_t>(b.size < 0 ? 0 : b.size);
      list.push_back(std::move(e));
    }
    return jsonResponse(ApiJson{{"backups", std::move(list)}});
  }
  if (seg.size() == 2 && seg[1] == "restore") {
    if (m != "POST") return notAllowed();
    if (f.profilePath().empty()) return errorResponse(501, "config file path not available");
    ApiJson body = ApiJson::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return errorResponse(400, "body must be {\"name\": \"<backup>\"}");
    std::string name = body["name"].get<std::string>();
    auto w = f.restoreBackup(name);
    if (w.code != 0) return errorResponse(writeStatus(w.code, true), w.message);
    logInfo("[api] config rolled back to backup {}", name);
    return jsonResponse(writeResultJson(w));
  }
  if (seg.size() != 1) return errorResponse(404, "not found");

  if (m == "GET") {
    const Config* c = f.loadedConfig();
    ApiJson o = ApiJson::object();
    o["port"] = c ? listenPort(c->general.httpListen) : 0;
    o["socks-port"] = c ? listenPort(c->general.socksListen) : 0;
    o["mixed-port"] = c ? listenPort(c->general.mixedListen) : 0;
    o["redir-port"] = 0;
    o["tproxy-port"] = 0;
    o["allow-lan"] = !(c && c->general.allowLan == GeneralCfg::kAllowLanFalse);
    o["bind-address"] = "*";
    o["mode"] = modeName(f.currentMode());
    o["log-level"] = apiLogLevelName(f.currentLogLevel());
    o["ipv6"] = c ? c->general.enableIpv6 : false;
    ApiJson tun = ApiJson::object();
    tun["enable"] = f.tunEnabled();
    tun["stack"] = "lwip";
    o["tun"] = std::move(tun);
    ApiJson divert = ApiJson::object();
    divert["enable"] = f.divertEnabled();
    divert["available"] = f.divertAvailable();
    o["divert"] = std::move(divert);
    return jsonResponse(o);
  }
  if (m == "PUT") {
    ApiJson body = req.body.empty() ? ApiJson::object() : ApiJson::parse(req.body, nullptr, false);
    if (!body.is_object()) return errorResponse(400, "body must be a JSON object");
    auto text = [&body](const char* k) {
      auto it = body.find(k);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string payload = text("payload"), path = text("path");
    if (!f.reloadAvailable()) return errorResponse(501, "config reload not available in this build");
    if (!path.empty() && path != f.profilePath())
      return errorResponse(400, "only the loaded config file can be written; restart to switch files");
    if (!payload.empty()) {
      std::string etag = req.header("if-match");
      if (etag.size() > 1 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
      auto w = f.writeConfig(payload, path, etag, true);
      if (w.code != 0) {
        ApiJson o = ApiJson::object();
        o["message"] = w.message;
        if (!w.backup.empty()) o["backup"] = w.backup;
        return jsonResponse(o, writeStatus(w.code, false));
      }
      logInfo("[api] config updated via control panel ({} bytes{})", payload.size(),
              w.backup.empty() ? std::string() : ", backup " + w.backup);
      return jsonResponse(writeResultJson(w));
    }
    auto report = f.reloadConfig(path);
    if (!report) return errorResponse(501, "config reload not available");
    if (!report->ok) return errorResponse(400, report->error.empty() ? "reload failed" : report->error);
    ApiJson o = ApiJson::object();
    addReloadReport(o, *report);
    o["ok"] = true;
    return jsonResponse(o);
  }
  if (m == "PATCH") {
    ApiJson body = ApiJson::parse(req.body, nullptr, false);
    if (!body.is_object()) return errorResponse(400, "body must be a JSON object");
    if (auto it = body.find("log-level"); it != body.end() && it->is_string()) {
      f.setLogLevel(parseApiLogLevel(toLowerAscii(it->get<std::string>())));
    }
    if (auto it = body.find("mode"); it != body.end() && it->is_string()) {
      auto mode = parseModeName(toLowerAscii(it->get<std::string>()));
      if (!mode) return errorResponse(400, "mode must be rule / global / direct");
      int code = f.setMode(*mode);
      if (code == 1) return errorResponse(501, "mode switching not available");
      if (code == 2) return errorResponse(500, "no GLOBAL proxy group available");
    }
    auto enableOf = [&body](const char* k, bool& enable) {
      auto it = body.find(k);
      if (it == body.end() || !it->is_object()) return false;
      auto e = it->find("enable");
      if (e == it->end() || !e->is_boolean()) return false;
      enable = e->get<bool>();
      return true;
    };
    bool enable = false;
    if (enableOf("tun", enable)) {
      if (!f.tunAvailable()) return errorResponse(501, "tun not available in this build");
      if (!f.setTunEnabled(enable))
        return errorResponse(500, enable ? "failed to start tun (need admin/root?)" : "failed to stop tun");
    }
    if (enableOf("divert", enable)) {
      if (!f.divertAvailable()) return errorResponse(501, "divert not available on this platform/build");
      if (!f.setDivertEnabled(enable))
        return errorResponse(500, enable ? "failed to start divert (need admin? redirect port in use?)"
                                         : "failed to stop divert");
    }
    return emptyResponse(204);
  }
  return notAllowed();
}

}  // namespace quor::control
