#include "control/api_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/control_facade_impl.h"
#include "core/event_loop.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/log.h"

namespace quor::control {
namespace {

struct Api {
  explicit Api(std::string secret = "") : loop(createEventLoop()), api(*loop, facade) {
    EXPECT_EQ(api.start("127.0.0.1", 0, std::move(secret)), Error::Ok);
  }
  Response call(std::string method, std::string path, std::map<std::string, std::string> headers = {},
                std::string query = "", std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (!headers.count("host")) headers["host"] = "127.0.0.1:9090";
    r.headers = std::move(headers);
    if (!query.empty()) {
      size_t eq = query.find('=');
      r.queryMap[query.substr(0, eq)] = query.substr(eq + 1);
    }
    r.body = std::move(body);
    return api.route(r);
  }
  std::unique_ptr<EventLoop> loop;
  app::AppControlFacade facade;
  ApiServer api;
};

std::string errorText(const std::string& text) {
  ApiJson o = ApiJson::object();
  o["message"] = text;
  return o.dump();
}

std::string responseHeader(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST(ApiServer, NonLoopbackListenWithoutSecretIsRefused) {
  auto loop = createEventLoop();
  app::AppControlFacade facade;
  ApiServer api(*loop, facade);
  EXPECT_EQ(api.start("0.0.0.0", 0, ""), Error::Config);
}

TEST(ApiServer, WithoutSecretOnlyLoopbackHostsAndOriginsAreServed) {
  Api a;
  struct Case {
    std::string method, host, origin;
    int status;
  } cases[] = {
      {"GET", "127.0.0.1:9090", "", 200},
      {"GET", "localhost:9090", "", 200},
      {"GET", "[::1]:9090", "", 200},
      {"GET", "LOCALHOST", "", 200},
      // DNS rebinding: a page of evil.example resolved to 127.0.0.1.
      {"GET", "evil.example:9090", "", 403},
      {"GET", "127.0.0.1.evil.example", "", 403},
      {"GET", "", "", 403},
      {"GET", "127.0.0.1:9090", "http://evil.example", 403},
      {"OPTIONS", "127.0.0.1:9090", "http://evil.example", 403},
      {"GET", "127.0.0.1:9090", "null", 403},
      {"GET", "127.0.0.1:9090", "http://localhost:3000", 200},
      // A write from another loopback page still needs the exact origin.
      {"PUT", "127.0.0.1:9090", "http://localhost:3000", 403},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h{{"host", c.host}};
    if (!c.origin.empty()) h["origin"] = c.origin;
    Response r = a.call(c.method, "/", h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.host << " " << c.origin << " " << r.body;
    // CORS headers only for origins that were let in.
    if (c.status == 403 && r.body.find("Cross-origin writes") == std::string::npos) {
      EXPECT_EQ(responseHeader(r, "Access-Control-Allow-Origin"), "");
    }
  }
  Response pre = a.call("OPTIONS", "/no/such", {{"origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.contentType, "");
  EXPECT_EQ(responseHeader(pre, "Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(responseHeader(pre, "Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(responseHeader(pre, "Access-Control-Allow-Headers"), "Content-Type, Authorization, If-Match");
}

TEST(ApiServer, SecretByBearerOrTokenOnWebSocketUpgradesOnly) {
  Api a("s3cret");
  struct Case {
    std::map<std::string, std::string> headers;
    std::string query;
    int status;
  } cases[] = {
      {{}, "", 401},
      {{{"authorization", "Bearer s3cret"}}, "", 200},
      {{{"authorization", "bearer s3cret"}}, "", 401},
      {{{"authorization", "Bearer s3cre"}}, "", 401},
      {{{"authorization", "Bearer s3cretx"}}, "", 401},
      // A token in the URL is for WebSocket upgrades alone.
      {{}, "token=s3cret", 401},
      {{{"upgrade", "websocket"}}, "token=s3cret", 0},
      {{{"upgrade", "websocket"}}, "token=wrong", 401},
      // With a secret the Host is not restricted.
      {{{"authorization", "Bearer s3cret"}, {"host", "router.lan:9090"}}, "", 200},
  };
  for (const auto& c : cases) {
    Response r = a.call("GET", c.query.empty() ? "/" : "/traffic", c.headers, c.query);
    if (c.status == 0) {
      EXPECT_TRUE(r.onOpen) << c.query;
    } else {
      EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    }
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"message\":\"unauthorized\"}");
      EXPECT_EQ(responseHeader(r, "Access-Control-Allow-Origin"), "*");
    }
  }
  EXPECT_EQ(a.call("OPTIONS", "/proxies").status, 204);
}

TEST(ApiServer, RoutesAnswerTheirDocumentsAndErrors) {
  Api a;
  struct Case {
    std::string method, path, body;
    int status;
    std::string expect;  // body, or a part of it after '~'
  } cases[] = {
      {"POST", "/", "", 200, "{\"hello\":\"quor\"}"},
      {"GET", "/version", "", 200, "~\"version\":\"quor-0.1\",\"revision\":"},
      {"POST", "/version", "", 405, "{\"message\":\"method not allowed\"}"},
      {"GET", "//proxies/", "", 200, "{\"proxies\":{}}"},
      {"GET", "/proxies/nope", "", 404, "{\"message\":\"proxy not found\"}"},
      {"PUT", "/proxies/g", "not json", 400, "{\"message\":\"body must be {\\\"name\\\": \\\"<member>\\\"}\"}"},
      {"PUT", "/proxies/g", "{\"name\":5}", 400, "~body must be"},
      {"PUT", "/proxies/g", "{\"name\":\"m\"}", 404, "{\"message\":\"proxy not found\"}"},
      {"GET", "/group", "", 200, "{\"proxies\":[]}"},
      {"GET", "/group/none", "", 404, "{\"message\":\"group not found\"}"},
      {"GET", "/traffic", "", 200, "{\"up\":0,\"down\":0}"},
      {"GET", "/connections", "", 200, "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":[],\"memory\":0}"},
      {"GET", "/connections/5/x", "", 405, "~method not allowed"},
      {"DELETE", "/connections/abc", "", 404, "{\"message\":\"connection not found\"}"},
      {"GET", "/memory", "", 200, "~{\"inuse\":"},
      {"GET", "/logs", "", 200, "[]"},
      {"GET", "/rules/x", "", 404, "{\"message\":\"not found\"}"},
      {"POST", "/cache/dns/flush", "", 501, "{\"message\":\"no resolver configured\"}"},
      {"POST", "/cache/fakeip/flush", "", 501, "{\"message\":\"fake-ip not available\"}"},
      {"GET", "/mitm/ca.crt", "", 501, "{\"message\":\"MITM not available\"}"},
      {"GET", "/diagnostics/https", "", 200, "{\"available\":false}"},
      {"GET", "/diagnostics/other", "", 404, "{\"message\":\"unknown diagnostic\"}"},
      {"POST", "/modules/preview", "", 403, "{\"message\":\"Remote module downloads require an API secret\"}"},
  };
  for (const auto& c : cases) {
    Response r = a.call(c.method, c.path, {}, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    if (c.expect[0] == '~') {
      EXPECT_NE(r.body.find(c.expect.substr(1)), std::string::npos) << c.path << " " << r.body;
    } else {
      EXPECT_EQ(r.body, c.expect) << c.path;
    }
    EXPECT_EQ(responseHeader(r, "Access-Control-Allow-Origin"), "*") << c.path;
  }
  Response ct = a.call("POST", "/scripts", {{"content-type", "text/plain"}});
  EXPECT_EQ(ct.status, 415);
  EXPECT_EQ(ct.body, "{\"message\":\"Expected application/json\"}");
  EXPECT_NE(a.call("POST", "/scripts", {{"content-type", "application/json; charset=utf-8"}}).status, 415);
}

TEST(ApiServer, ScriptsRouteListsReloadsAndRunsOnlyLoadedCronScripts) {
  Api a;
  const std::map<std::string, std::string> json{{"content-type", "application/json"}};
  EXPECT_EQ(a.call("GET", "/scripts").body, errorText("Script runtime unavailable"));
  EXPECT_NE(a.call("GET", "/version").body.find("\"scriptPage\":false"), std::string::npos);

  using Info = ControlFacade::ScriptInfo;
  Info cron{"tick", "cron", "", "*/2 * * * * *", "", "/p/tick.js", 1700000000000, true, 1700000002000};
  Info http{"hdr", "http-response", "^https://a\\.test/", "", "", "/p/hdr.js", 0, true, 0};
  Info remote{"far", "unknown", "", "", "https://s.test/far.js", "https://s.test/far.js", 0, false, 0};
  a.facade.scriptHandlers.list = [&] { return std::vector<Info>{cron, http, remote}; };
  int reloads = 0;
  std::vector<std::string> runs;
  std::string runStatus = "ok";
  bool runAccepted = true;
  a.facade.scriptHandlers.reapply = [&] { ++reloads; };
  a.facade.scriptHandlers.run = [&](const std::string& name,
                                    std::function<void(ControlFacade::ScriptRunResult)> done) {
    runs.push_back(name);
    if (!runAccepted) return false;
    // A refused run answers at once; others finish later.
    if (runStatus == "busy") done({"busy", "", 0});
    return true;
  };

  Response list = a.call("GET", "/scripts");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(responseHeader(list, "Cache-Control"), "no-store");
  ApiJson doc = ApiJson::parse(list.body);
  ASSERT_EQ(doc["scripts"].size(), 3u);
  EXPECT_EQ(doc["scripts"][0].dump(),
            "{\"name\":\"tick\",\"type\":\"cron\",\"loaded\":true,\"trigger\":\"*/2 * * * * *\","
            "\"path\":\"/p/tick.js\",\"nextMs\":1700000002000,\"lastMs\":1700000000000}");
  EXPECT_EQ(doc["scripts"][1]["trigger"], "^https://a\\.test/");
  EXPECT_EQ(doc["scripts"][2]["loaded"], false);
  EXPECT_NE(a.call("GET", "/version").body.find("\"scriptPage\":true"), std::string::npos);

  struct Case {
    std::string body;
    int status;
    std::string message;  // empty: no body
  } cases[] = {
      {"[1]", 400, "Expected script action"},
      {"{\"action\":\"run\"}", 400, "Expected run action and script name"},
      {"{\"action\":\"stop\",\"name\":\"tick\"}", 400, "Expected run action and script name"},
      {"{\"action\":\"run\",\"name\":\"nope\"}", 404, "Script not found"},
      {"{\"action\":\"run\",\"name\":\"hdr\"}", 409, "Only loaded cron scripts can run manually"},
      {"{\"action\":\"run\",\"name\":\"far\"}", 409, "Only loaded cron scripts can run manually"},
      {"{\"action\":\"run\",\"name\":\"tick\"}", 202, ""},
      {"{\"action\":\"reload\"}", 204, ""},
  };
  for (const auto& c : cases) {
    Response r = a.call("POST", "/scripts", json, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.message.empty() ? "" : errorText(c.message)) << c.body;
  }
  EXPECT_EQ(runs, std::vector<std::string>{"tick"});
  EXPECT_EQ(reloads, 1);
  for (const char* m : {"PUT", "DELETE", "PATCH"}) {
    Response r = a.call(m, "/scripts", json, "", "{}");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, errorText("Expected GET or POST")) << m;
  }

  runStatus = "busy";
  Response busy = a.call("POST", "/scripts", json, "", "{\"action\":\"run\",\"name\":\"tick\"}");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, errorText("Script runner busy"));
  runAccepted = false;
  Response refused = a.call("POST", "/scripts", json, "", "{\"action\":\"run\",\"name\":\"tick\"}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, errorText("Script runtime unavailable"));
}

TEST(ApiServer, DeadlinesOfDelayTestsFollowTimeoutAndGroupSize) {
  struct Case {
    uint64_t members;
    uint32_t timeout, deadline;
  } cases[] = {
      {40, 0, 20000}, {0, 0, 10000}, {16, 0, 10000}, {17, 2000, 9000}, {1, 100000, 35000}, {400, 30000, 120000},
  };
  for (const auto& c : cases) EXPECT_EQ(groupDelayDeadlineMs(c.members, c.timeout), c.deadline) << c.members;
  struct T {
    std::string text;
    uint32_t ms;
  } timeouts[] = {{"", 0}, {"abc", 0}, {"0", 0}, {"-5", 0}, {"250ms", 250}, {"4294967296", 4294967295U}};
  for (const auto& t : timeouts) {
    Request r;
    r.queryMap["timeout"] = t.text;
    EXPECT_EQ(requestTimeoutMs(r), t.ms) << t.text;
  }
}

struct ProfileApi : Api {
  ProfileApi() {
    dir = std::filesystem::temp_directory_path() / ("quor-api-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "quor.conf").string();
    std::ofstream(path) << "[General]\nloglevel = info\n";
    facade.setConfigPath(path);
    facade.setReloadHandler([this](const std::string&) {
      ControlFacade::ReloadReport r;
      r.ok = reloadOk;
      if (!r.ok) r.error = "rejected";
      r.applied = {"rules"};
      return r;
    });
  }
  ~ProfileApi() { std::filesystem::remove_all(dir); }
  std::string text() const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir;
  std::string path;
  bool reloadOk = true;
};

TEST(ApiServer, ProfileRoutesGuardSavesByEtagAndRollBack) {
  ProfileApi a;
  Response raw = a.call("GET", "/configs/raw");
  ASSERT_EQ(raw.status, 200);
  auto doc = ApiJson::parse(raw.body);
  std::string etag = doc["etag"];
  EXPECT_EQ(etag, toHex(ByteView(sha256(asBytes(a.text())))));
  EXPECT_EQ(doc["size"], a.text().size());
  const std::string next = "[General]\nloglevel = debug\n";
  ApiJson pj = ApiJson::object();
  pj["payload"] = next;
  std::string body = pj.dump();
  Response stale = a.call("PUT", "/configs", {{"if-match", "\"0000\""}}, "", body);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(a.text(), "[General]\nloglevel = info\n");
  Response saved = a.call("PUT", "/configs", {{"if-match", "\"" + etag + "\""}}, "", body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto w = ApiJson::parse(saved.body);
  EXPECT_EQ(w["ok"], true);
  EXPECT_EQ(w["etag"], toHex(ByteView(sha256(asBytes(next)))));
  EXPECT_TRUE(w.contains("backup"));
  EXPECT_EQ(w["applied"], ApiJson::array({"rules"}));
  EXPECT_EQ(a.text(), next);
  // A text the reload refuses is rolled back and answered 400.
  a.reloadOk = false;
  Response refused = a.call("PUT", "/configs", {}, "", ApiJson{{"payload", "[General]\nloglevel = warn\n"}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(a.text(), next);
  // Another file is never written; an empty body reloads.
  std::string other = ApiJson{{"payload", "x"}, {"path", "/etc/passwd"}}.dump();
  EXPECT_EQ(a.call("PUT", "/configs", {}, "", other).status, 400);
  a.reloadOk = true;
  Response reload = a.call("PUT", "/configs");
  EXPECT_EQ(reload.status, 200);
  EXPECT_NE(reload.body.find("\"ok\":true"), std::string::npos);
  Response backups = a.call("GET", "/configs/backups");
  auto list = ApiJson::parse(backups.body)["backups"];
  ASSERT_GE(list.size(), 1u);
  EXPECT_EQ(a.call("POST", "/configs/restore", {}, "", "{\"name\":5}").status, 400);
  EXPECT_EQ(a.call("POST", "/configs/restore", {}, "", "{\"name\":\"../quor.conf\"}").status, 400);
}

TEST(ApiServer, PatchAppliesKeysInOrderAndStopsAtTheFirstFailure) {
  Api a;
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"[]", 400, "body must be a JSON object"},
      {"{\"mode\":\"sideways\"}", 400, "mode must be rule / global / direct"},
      {"{\"log-level\":\"warning\",\"mode\":\"GLOBAL\"}", 501, "mode switching not available"},
      {"{\"tun\":{\"enable\":true}}", 501, "tun not available in this build"},
      {"{\"tun\":{\"enable\":\"yes\"}}", 204, ""},
      {"{\"divert\":{\"enable\":false}}", 501, "divert not available on this platform/build"},
  };
  for (const auto& c : cases) {
    Response r = a.call("PATCH", "/configs", {}, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, errorText(c.text)) << c.body;
    }
  }
  // The log level of the body whose mode failed stays applied.
  EXPECT_EQ(a.facade.currentLogLevel(), LogLevel::Warn);
  auto cfg = ApiJson::parse(a.call("GET", "/configs").body);
  EXPECT_EQ(cfg["log-level"], "warning");
  EXPECT_EQ(cfg["allow-lan"], true);
  EXPECT_EQ(cfg["tun"]["stack"], "lwip");
  setLogLevel(LogLevel::Info);
}

TEST(ApiServer, RequestChecksOfTestAndLookupRoutes) {
  Api a("k");
  std::map<std::string, std::string> auth{{"authorization", "Bearer k"}, {"content-type", "application/json"}};
  struct Case {
    std::string method, path, query, body;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/dns/query", "", "", 400, "missing 'name'"},
      {"GET", "/dns/query", "name=x", "", 501, ""},
      {"GET", "/diagnostics/dns", "afterSeq=12a", "", 400, "invalid DNS cursor"},
      {"GET", "/diagnostics/connections/x1", "", "", 400, "invalid connection id"},
      {"POST", "/line-test", "", "[1]", 400, "Expected node and test"},
      {"POST", "/line-test", "", "{\"name\":\"n\",\"test\":\"download\",\"durationMs\":0,\"concurrency\":1}", 400,
       "Invalid duration or concurrency"},
      {"POST", "/line-test", "", "{\"name\":\"n\",\"test\":\"upload\",\"durationMs\":1.5,\"concurrency\":1}", 400,
       "Invalid duration or concurrency"},
      {"POST", "/line-test", "", "{\"name\":\"n\",\"test\":\"upload\",\"durationMs\":100,\"concurrency\":9}", 400,
       "Invalid duration or concurrency"},
      {"POST", "/line-test", "", "{\"name\":\"n\",\"test\":\"tcp\"}", 501, "Test unavailable for this node"},
      {"GET", "/line-test", "", "", 200, ""},
      {"DELETE", "/line-test", "id=x", "", 409, "Test has changed"},
      {"GET", "/group/none/delay", "", "", 404, "group not found"},
      {"GET", "/providers/proxies", "", "", 200, ""},
      {"GET", "/providers/rules/x", "", "", 404, "provider not found"},
      {"PUT", "/providers/proxies/x", "", "", 404, "provider not found, busy, or no dialer"},
      {"GET", "/providers/proxies/x/healthcheck", "", "", 404, "provider not found"},
      {"GET", "/providers/other", "", "", 404, "not found"},
      {"POST", "/modules/preview", "", "{\"url\":\"ftp://x/\"}", 400, "Invalid HTTP(S) module URL"},
      {"POST", "/modules/preview", "", "{\"url\":\"http://u@x/\"}", 400, "Invalid HTTP(S) module URL"},
      {"POST", "/modules/preview", "", "{\"url\":\"http://x/a b\"}", 400, "Invalid HTTP(S) module URL"},
      {"POST", "/modules/preview", "", "{\"url\":\"http://x/m.modules\"}", 501, "Module download unavailable"},
      {"GET", "/modules", "", "", 501, "Modules unavailable"},
      {"GET", "/rules", "", "", 200, ""},
  };
  for (const auto& c : cases) {
    Response r = a.call(c.method, c.path, auth, c.query, c.body);
    if (r.deferred) {
      Response got;
      r.deferred([&got](Response x) { got = std::move(x); });
      r = std::move(got);
    }
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, errorText(c.text)) << c.path;
    }
    EXPECT_FALSE(responseHeader(r, "Access-Control-Allow-Origin").empty()) << c.path;
  }
}

TEST(ApiServer, DownloadLineTestLeavesTheEndpointToTheSpeedHost) {
  Api a;
  std::vector<ControlFacade::DiagRequest> asked;
  a.facade.diagStartHandler = [&](const ControlFacade::DiagRequest& q, diag::LineSink, diag::DoneSink,
                                  std::string& runId, std::string&) {
    asked.push_back(q);
    runId = "diag-" + std::to_string(asked.size());
    return 0;
  };
  const std::map<std::string, std::string> json{{"content-type", "application/json"}};
  Response r = a.call("POST", "/line-test", json, "",
                      "{\"name\":\"n\",\"test\":\"download\",\"durationMs\":1000,\"concurrency\":2}");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(asked.size(), 1u);
  // No fixed public URL: the run takes diag-speed-host (or its own default).
  EXPECT_EQ(asked[0].url, "");
  EXPECT_EQ(asked[0].durationMs, 1000u);
  EXPECT_EQ(asked[0].concurrency, 2u);
}

TEST(ApiServer, BodiesNestedTooDeeplyAreRefusedBeforeAnyRoute) {
  Api a;
  const std::map<std::string, std::string> json{{"content-type", "application/json"}};
  std::string deep = std::string(60000, '[') + std::string(60000, ']');
  for (const char* path : {"/proxies/sel", "/configs", "/line-test"}) {
    Response r = a.call("PUT", path, json, "", deep);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, errorText("JSON body nested too deeply")) << path;
  }
  // Brackets inside a string are text, not nesting.
  Response text = a.call("PUT", "/proxies/sel", json, "", "{\"name\":\"" + std::string(500, '[') + "\"}");
  EXPECT_EQ(text.status, 404);
}

TEST(ApiServer, ProviderDocumentsAndRefresh) {
  Api a;
  a.facade.proxyProvidersHandler = [] {
    ControlFacade::ProxyProviderInfo p;
    p.name = "sub";
    p.url = "http://panel.test/s?token=***";
    p.cachePath = "/data/subs/sub";
    p.proxies.resize(1);
    p.proxies[0].name = "hk";
    p.hasUsage = true;
    p.upload = 1, p.download = 2, p.total = 3, p.expire = 4;
    ControlFacade::ProxyProviderInfo bare;
    bare.name = "bare";
    return std::vector<ControlFacade::ProxyProviderInfo>{p, bare};
  };
  std::vector<std::string> refreshed;
  a.facade.proxyProviderRefreshHandler = [&refreshed](const std::string& name, std::function<void(bool)>) {
    refreshed.push_back(name);
    return name == "sub";
  };
  EXPECT_EQ(a.call("GET", "/providers/proxies/sub").body,
            "{\"name\":\"sub\",\"type\":\"Proxy\",\"vehicleType\":\"HTTP\",\"updatedAt\":\"1970-01-01T00:00:00.000Z\","
            "\"proxies\":[{\"name\":\"hk\",\"type\":\"Unknown\",\"udp\":true,\"history\":[]}],"
            "\"subscriptionInfo\":{\"Upload\":1,\"Download\":2,\"Total\":3,\"Expire\":4},"
            "\"quorUrl\":\"http://panel.test/s?token=***\",\"quorPath\":\"/data/subs/sub\",\"quorUpdating\":false}");
  auto all = ApiJson::parse(a.call("GET", "/providers/proxies").body)["providers"];
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(all["bare"].contains("subscriptionInfo"));
  EXPECT_EQ(a.call("GET", "/providers/proxies/none").status, 404);
  EXPECT_EQ(a.call("PUT", "/providers/proxies/sub").status, 204);
  EXPECT_EQ(a.call("PUT", "/providers/proxies/bare").status, 404);
  EXPECT_EQ(refreshed, (std::vector<std::string>{"sub", "bare"}));
  EXPECT_EQ(a.call("GET", "/providers/rules").body, "{\"providers\":{}}");
}

struct PanelApi {
  PanelApi() : loop(createEventLoop()), api(*loop, facade) {
    base = std::filesystem::temp_directory_path() / ("quor-panel-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "ui" / "assets");
    std::filesystem::create_directories(base / "ui" / "docs");
    std::filesystem::create_directories(base / "outside");
    std::ofstream(base / "ui" / "index.html") << "<p>panel</p>";
    std::ofstream(base / "ui" / "docs" / "index.html") << "docs";
    std::ofstream(base / "ui" / "assets" / "app.js") << "1;";
    std::ofstream(base / "ui" / "app.js") << "2;";
    std::ofstream(base / "outside" / "secret") << "secret";
    std::filesystem::create_symlink(base / "outside" / "secret", base / "ui" / "leak");
    std::filesystem::create_symlink(base / "ui" / "app.js", base / "ui" / "alias.js");
    std::ofstream(base / "ui" / "big.bin") << std::string(16777216, 'x');
    std::ofstream(base / "ui" / "huge.bin") << std::string(16777217, 'x');
    api.setExternalUi((base / "ui").string());
    EXPECT_EQ(api.start("127.0.0.1", 0, "s"), Error::Ok);
  }
  ~PanelApi() { std::filesystem::remove_all(base); }
  Response get(std::string path, std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers["host"] = "127.0.0.1:9090";
    return api.route(r);
  }
  std::filesystem::path base;
  std::unique_ptr<EventLoop> loop;
  app::AppControlFacade facade;
  ApiServer api;
};

TEST(ApiServer, PanelServesOnlyFilesInsideItsFolder) {
  PanelApi p;
  struct Case {
    std::string method, path;
    int status;
    std::string body, type, cache;
  } cases[] = {
      {"GET", "/ui", 301, "", "", ""},
      {"GET", "/ui/", 200, "<p>panel</p>", "text/html; charset=utf-8", "no-cache"},
      {"GET", "/ui/index.html", 200, "<p>panel</p>", "text/html; charset=utf-8", "no-cache"},
      {"GET", "/ui/docs", 200, "docs", "text/html; charset=utf-8", "no-cache"},
      {"GET", "/ui/assets/app.js", 200, "1;", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
      {"GET", "/ui/app.js", 200, "2;", "text/javascript; charset=utf-8", "no-cache"},
      {"GET", "/ui/alias.js", 200, "2;", "text/javascript; charset=utf-8", "no-cache"},
      // Paths come decoded: "/ui/%2e%2e/x" arrives as "/ui/../x".
      {"GET", "/ui/../outside/secret", 400, "bad path", "", ""},
      {"GET", "/ui/a\\b", 400, "bad path", "", ""},
      {"GET", "/ui/c:x", 400, "bad path", "", ""},
      {"GET", "/ui/leak", 403, "forbidden", "", ""},
      {"GET", "/ui/missing", 404, "not found", "", ""},
      {"GET", "/ui/huge.bin", 413, "file too large", "", ""},
      {"HEAD", "/ui/", 405, "method not allowed", "", ""},
      {"POST", "/ui/x", 405, "method not allowed", "", ""},
  };
  for (const auto& c : cases) {
    Response r = p.get(c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.contentType, c.type) << c.path;
    }
    if (!c.cache.empty()) {
      EXPECT_EQ(responseHeader(r, "Cache-Control"), c.cache) << c.path;
    }
    // Panel answers need no secret and carry no CORS lines.
    EXPECT_EQ(responseHeader(r, "Access-Control-Allow-Origin"), "") << c.path;
  }
  EXPECT_EQ(responseHeader(p.get("/ui"), "Location"), "/ui/");
  EXPECT_EQ(p.get("/ui/big.bin").body.size(), 16777216u);
}

}  // namespace
}  // namespace quor::control
