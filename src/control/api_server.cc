#include "control/api_server.h"
#include "core/json_depth.h"

#include "core/ascii.h"
#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "control/control_facade.h"
#include "control/api_documents.h"
#include "control/api_mitm.h"
#include "core/digest.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "core/printable_text.h"

namespace quor::control {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

uint64_t leadingNumber(const std::string& s) {
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') break;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  return v;
}

}  // namespace

Response jsonResponse(const ApiJson& doc, int32_t status) {
  Response r;
  r.status = status;
  r.body = dumpJson(doc);
  return r;
}

Response errorResponse(int32_t status, std::string_view text) {
  ApiJson o = ApiJson::object();
  o["message"] = std::string(text);
  return jsonResponse(o, status);
}

Response emptyResponse(int32_t status) {
  Response r;
  r.status = status;
  r.contentType.clear();
  return r;
}

Response deferredResponse(std::function<void(HttpServer::Reply)> fn, uint32_t timeoutMs) {
  Response r;
  r.deferred = std::move(fn);
  r.deferredTimeoutMs = timeoutMs;
  return r;
}

bool isLoopbackAuthority(std::string_view a) {
  std::string_view host = a, port;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!allDigits(port)) return false;
    }
    return host == "::1";
  }
  size_t colon = a.find(':');
  if (colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (!allDigits(port)) return false;
  }
  std::string h = toLowerAscii(host);
  if (h == "localhost") return true;
  if (h.rfind("127.", 0) != 0) return false;
  // Only an IPv4 literal: "127.0.0.1.evil.example" is a name, not loopback.
  int dots = 0;
  for (char ch : h) {
    if (ch == '.') ++dots;
    else if (ch < '0' || ch > '9') return false;
  }
  return dots == 3;
}

bool isLoopbackOrigin(std::string_view origin) {
  std::string o = toLowerAscii(origin);
  std::string_view rest;
  if (o.rfind("http://", 0) == 0) rest = std::string_view(o).substr(7);
  else if (o.rfind("https://", 0) == 0) rest = std::string_view(o).substr(8);
  else return false;
  return isLoopbackAuthority(rest);
}

bool secretEquals(std::string_view a, std::string_view b) {
  // Digests first, so the time spent does not depend on where they differ.
  auto da = sha256(asBytes(a));
  auto db = sha256(asBytes(b));
  uint8_t diff = 0;
  for (size_t i = 0; i < da.size(); ++i) diff |= static_cast<uint8_t>(da[i] ^ db[i]);
  return diff == 0;
}

ApiServer::ApiServer(EventLoop& loop, ControlFacade& facade)
    : facade_(&facade), loop_(&loop), http_(loop), previewWorker_(loop) {}

ApiServer::~ApiServer() {
  *alive_ = false;
  if (logSubscription_) facade_->unsubscribeLogs(logSubscription_);
  logSubscription_ = 0;
  trafficSessions_.clear();
  connectionSessions_.clear();
  memorySessions_.clear();
  logSubscribers_.clear();
}

Error ApiServer::start(std::string_view host, uint16_t port, std::string secret) {
  secret_ = std::move(secret);
  bool loopback = isLoopbackHost(host);
  if (!loopback && secret_.empty()) {
    logError(
        "api-listen bound on {} (non-loopback) without api-secret — this exposes node-switching and config access "
        "to any host that can route here. Set api-secret or bind to 127.0.0.1",
        host);
    return Error::Config;
  }
  Error e = http_.start(host, port, [this](const Request& r) { return route(r); });
  if (e != Error::Ok) {
    logError("api-listen bind {}:{} failed: {}", host, port, errorName(e));
    return e;
  }
  logInfo("control API listening on {}:{} (Clash-compatible{})", host, http_.port(),
          secret_.empty() ? ", no auth (loopback only)" : ", Bearer token required");
  if (!externalUi_.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(externalUi_, ec)) {
      logWarn("external-ui '{}' is not an existing directory, built-in panel disabled", externalUi_);
      externalUi_.clear();
    } else {
      logInfo("built-in panel mounted at http://{}:{}/ui/ (directory {})", host, http_.port(), externalUi_);
    }
  }
  if (!loopback) {
    logWarn(
        "api-listen bound on {} — any host that can route here may access the control panel; ensure a firewall "
        "blocks upstream/public access",
        host);
  }
  return Error::Ok;
}

bool ApiServer::authorize(const Request& req) const {
  if (secret_.empty()) return true;
  std::string auth = req.header("authorization");
  if (auth.rfind("Bearer ", 0) == 0 && secretEquals(std::string_view(auth).substr(7), secret_)) return true;
  // A browser cannot set headers on a WebSocket; elsewhere a token in the
  // URL would end up in histories and logs.
  if (toLowerAscii(req.header("upgrade")) != "websocket") return false;
  auto it = req.queryMap.find("token");
  return it != req.queryMap.end() && secretEquals(it->second, secret_);
}

std::string ApiServer::refuseForeign(const Request& req) const {
  if (!secret_.empty()) return {};
  if (!isLoopbackAuthority(req.header("host"))) return "A non-loopback Host requires an API secret";
  std::string origin = req.header("origin");
  if (!origin.empty() && !isLoopbackOrigin(origin)) return "Cross-origin requests require an API secret";
  return {};
}

Response ApiServer::withCors(Response r, const Request& req) const {
  // Without a secret only pages of this machine get here (refuseForeign),
  // and only their own origin is named.
  std::string origin = req.header("origin");
  r.headers.emplace_back("Access-Control-Allow-Origin", secret_.empty() && !origin.empty() ? origin : "*");
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization, If-Match");
  if (secret_.empty() && !origin.empty()) r.headers.emplace_back("Vary", "Origin");
  return r;
}

Response ApiServer::route(const Request& req) {
  std::string foreign = refuseForeign(req);
  if (!foreign.empty()) {
    uint64_t held = 0;
    if (refusals_.allow(foreign, held))
      logWarn("[api] refused {} {}: {}{}", shownValue(req.method),
              req.header("host").empty() ? "(no host)" : "(foreign host)", foreign, LogThrottle::heldText(held));
    return errorResponse(403, foreign);
  }
  if (req.method == "OPTIONS") return withCors(emptyResponse(204), req);
  std::vector<std::string> seg;
  size_t pos = 0;
  const std::string& p = req.path;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    if (slash > pos) seg.push_back(p.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (!externalUi_.empty() && !seg.empty() && seg[0] == "ui") return serveUi(req, seg);
  if (!authorize(req)) return withCors(errorResponse(401, "unauthorized"), req);
  Response r = withCors(routeAuthorised(req, seg), req);
  r.proven = !secret_.empty();
  return r;
}

Response ApiServer::routeAuthorised(const Request& req, const std::vector<std::string>& seg) {
  const std::string& m = req.method;
  if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
    std::string origin = req.header("origin");
    if (secret_.empty() && !origin.empty() && origin != "http://" + req.header("host")) {
      return errorResponse(403, "Cross-origin writes require an API secret");
    }
  }
  // Every body is JSON; one nested this deeply is refused before any route reads it.
  if (jsonNestsDeeperThan(req.body, kMaxJsonDepth)) {
    return errorResponse(400, "JSON body nested too deeply");
  }
  if (seg.size() == 1 && (seg[0] == "line-test" || seg[0] == "modules" || seg[0] == "scripts") &&
      (m == "POST" || m == "PUT") && toLowerAscii(req.header("content-type")).rfind("application/json", 0) != 0) {
    return errorResponse(415, "Expected application/json");
  }
  return dispatch(req, seg);
}

Response ApiServer::dispatch(const Request& req, const std::vector<std::string>& seg) {
  const std::string& m = req.method;
  ControlFacade& f = *facade_;
  size_t n = seg.size();
  bool ws = toLowerAscii(req.header("upgrade")) == "websocket";
  const std::string first = n ? seg[0] : std::string();
  auto notAllowed = [] { return errorResponse(405, "method not allowed"); };

  if (n == 0) return jsonResponse(ApiJson{{"hello", "quor"}});
  if (first == "version" && n == 1) {
    if (m != "GET") return notAllowed();
    ApiJson v = ApiJson::object();
    v["version"] = version_;
    v["revision"] = QUOR_REVISION;
    v["diagnostics"] = true;
    v["diagnosticPages"] = true;
    v["scriptPage"] = static_cast<bool>(f.scripts().list);
    v["premium"] = false;
    v["meta"] = true;
    return jsonResponse(v);
  }
  if (first == "modules" && n == 2 && seg[1] == "preview") return routeModulePreview(req);
  if (first == "line-test" && n == 1) return lineTestRoute(req);
  if (first == "modules" && n == 1) return routeModules(req);
  if (first == "scripts" && n == 1) return scriptsRoute(req);
  if (first == "diagnostics") return diagnostics(req, seg);
  if (first == "mitm" && n == 2 && seg[1] == "ca.crt") {
    if (m != "GET") return notAllowed();
    return apiMitmCaResponse(f);
  }
  if (first == "configs") return routeConfigs(req, seg);
  if (first == "rules" && n == 1) {
    if (m != "GET") return notAllowed();
    ApiJson rules = ApiJson::array();
    for (const auto& r : f.listRules()) {
      ApiJson e = ApiJson::object();
      e["type"] = r.type;
      e["payload"] = r.payload;
      e["proxy"] = r.proxy;
      rules.push_back(std::move(e));
    }
    return jsonResponse(ApiJson{{"rules", std::move(rules)}});
  }
  if (first == "proxies") return routeProxies(req, seg);
  if (first == "group") return routeGroup(req, seg);
  if (first == "traffic" && n == 1) {
    if (ws) return upgrade(req, "traffic");
    if (m != "GET") return notAllowed();
    ApiJson o = ApiJson::object();
    o["up"] = f.uploadTotal();
    o["down"] = f.downloadTotal();
    return jsonResponse(o);
  }
  if (first == "logs" && n == 1) {
    if (ws) return upgrade(req, "logs");
    if (m != "GET") return notAllowed();
    LogLevel want = parseApiLogLevel(req.queryParam("level"));
    ApiJson list = ApiJson::array();
    if (want != LogLevel::Off) {
      for (const auto& [level, line] : f.recentLogLines()) {
        if (static_cast<int>(level) <= static_cast<int>(want)) list.push_back(apiLogEntry(level, line));
      }
    }
    return jsonResponse(list);
  }
  if (first == "connections") {
    if (n == 1) {
      if (ws) return upgrade(req, "connections");
      if (m == "GET") {
        Response r;
        r.body = apiConnectionsJson(f);
        return r;
      }
      if (m != "DELETE") return notAllowed();
      uint64_t closed = f.closeAllConnections();
      logInfo("[api] closed all connections: {}", closed);
      return emptyResponse(204);
    }
    if (n == 2 && m == "DELETE") {
      return f.closeConnection(leadingNumber(seg[1])) ? emptyResponse(204)
                                                       : errorResponse(404, "connection not found");
    }
    return notAllowed();
  }
  if (first == "memory" && n == 1) {
    if (ws) return upgrade(req, "memory");
    if (m != "GET") return notAllowed();
    Response r;
    r.body = apiMemoryJson();
    return r;
  }
  if (first == "providers") return routeProviders(req, seg);
  if (first == "cache" && n == 3 && seg[2] == "flush" && (seg[1] == "dns" || seg[1] == "fakeip")) {
    if (m != "POST") return notAllowed();
    if (seg[1] == "dns") {
      if (!f.flushDns()) return errorResponse(501, "no resolver configured");
    } else {
      if (!f.flushFakeIp()) return errorResponse(501, "fake-ip not available");
    }
    return emptyResponse(204);
  }
  if (first == "dns" && n == 2 && seg[1] == "query") {
    if (m != "GET") return notAllowed();
    return dnsQuery(req);
  }
  return errorResponse(404, "not found");
}

Response ApiServer::routeProxies(const Request& req, const std::vector<std::string>& seg) {
  ControlFacade& f = *facade_;
  const std::string& m = req.method;
  if (seg.size() == 1) {
    if (m != "GET") return errorResponse(405, "method not allowed");
    ApiJson all = ApiJson::object();
    for (const auto& p : f.listProxies()) all[p.name] = apiProxyJson(p);
    return jsonResponse(ApiJson{{"proxies", std::move(all)}});
  }
  const std::string& name = seg[1];
  if (seg.size() == 2 && m == "GET") {
    ControlFacade::ProxyInfo info;
    if (!f.findProxy(name, info)) return errorResponse(404, "proxy not found");
    return jsonResponse(apiProxyJson(info));
  }
  if (seg.size() == 2 && m == "PUT") {
    ApiJson body = ApiJson::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return errorResponse(400, "body must be {\"name\": \"<member>\"}");
    }
    switch (f.selectProxy(name, body["name"].get<std::string>())) {
      case 0: return emptyResponse(204);
      case 1: return errorResponse(404, "proxy not found");
      case 2:
        return errorResponse(400, "proxy is not a manual selector (url-test/fallback/smart groups pick by measurement)");
      default: return errorResponse(404, "member not found in this group");
    }
  }
  if (seg.size() == 3 && seg[2] == "delay" && m == "GET") return delayTest(req, name);
  return errorResponse(405, "method not allowed");
}

Response ApiServer::routeProviders(const Request& req, const std::vector<std::string>& seg) {
  const std::string& m = req.method;
  size_t n = seg.size();
  if (n < 2 || (seg[1] != "proxies" && seg[1] != "rules")) return errorResponse(404, "not found");
  const bool proxies = seg[1] == "proxies";
  ControlFacade& f = *facade_;
  auto all = [&f, proxies] {
    ApiJson docs = ApiJson::object();
    if (proxies) {
      for (const auto& p : f.listProxyProviders()) docs[p.name] = apiProxyProviderJson(p);
    } else {
      for (const auto& p : f.listRuleProviders()) docs[p.name] = apiRuleProviderJson(p);
    }
    return docs;
  };
  if (n == 2) {
    if (m != "GET") return errorResponse(405, "method not allowed");
    return jsonResponse(ApiJson{{"providers", all()}});
  }
  if (n == 3) {
    if (m == "GET") {
      ApiJson docs = all();
      auto it = docs.find(seg[2]);
      if (it == docs.end()) return errorResponse(404, "provider not found");
      return jsonResponse(*it);
    }
    if (m == "PUT") {
      if (!f.refreshProviderAndReload(seg[1], seg[2], true, nullptr))
        return errorResponse(404, "provider not found, busy, or no dialer");
      return emptyResponse(204);
    }
    return errorResponse(405, "method not allowed");
  }
  if (proxies && (m == "GET" || m == "PUT") && n == 4 && seg[3] == "healthcheck") {
    ControlFacade::ProxyInfo info;
    if (!facade_->findProxy(seg[2], info) || !info.isGroup) return errorResponse(404, "provider not found");
    return groupDelayTest(req, info, true);
  }
  if (proxies && (m == "GET" || m == "PUT") && n == 5 && seg[4] == "healthcheck") return delayTest(req, seg[3]);
  return errorResponse(405, "method not allowed");
}

Response ApiServer::routeGroup(const Request& req, const std::vector<std::string>& seg) {
  ControlFacade& f = *facade_;
  const std::string& m = req.method;
  if (seg.size() == 1) {
    if (m != "GET") return errorResponse(405, "method not allowed");
    ApiJson list = ApiJson::array();
    for (const auto& p : f.listProxies()) {
      if (p.isGroup) list.push_back(apiProxyJson(p));
    }
    return jsonResponse(ApiJson{{"proxies", std::move(list)}});
  }
  ControlFacade::ProxyInfo info;
  if (!f.findProxy(seg[1], info) || !info.isGroup) return errorResponse(404, "group not found");
  if (seg.size() == 2) {
    if (m != "GET") return errorResponse(405, "method not allowed");
    return jsonResponse(apiProxyJson(info));
  }
  if (seg.size() == 3 && seg[2] == "smart" && m == "GET") {
    std::vector<ControlFacade::SmartMemberStat> stats;
    uint64_t sticky = 0;
    if (!f.smartGroupStats(seg[1], stats, sticky)) return errorResponse(404, "not a smart group");
    ApiJson members = ApiJson::array();
    for (const auto& s : stats) {
      ApiJson e = ApiJson::object();
      e["name"] = s.name;
      e["ewmaMs"] = s.ewmaMs;
      e["score"] = s.score;
      e["penalty"] = s.penalty;
      e["priority"] = s.priority;
      e["staleness"] = s.staleness;
      e["consecFail"] = s.consecFail;
      e["conns"] = s.conns;
      e["fails"] = s.fails;
      e["lastOkAgoMs"] = s.lastOkAgoMs;
      e["lastFailAgoMs"] = s.lastFailAgoMs;
      members.push_back(std::move(e));
    }
    ApiJson o = ApiJson::object();
    o["members"] = std::move(members);
    o["stickyCount"] = sticky;
    return jsonResponse(o);
  }
  if (seg.size() == 3 && seg[2] == "delay" && m == "GET") return groupDelayTest(req, info, false);
  return errorResponse(405, "method not allowed");
}

}  // namespace quor::control
