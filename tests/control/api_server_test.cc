#include "control/api_server.h"

#include <gtest/gtest.h>

#include <string>

#include "app/control_facade.h"
#include "core/event_loop.h"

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
  app::ControlFacade facade;
  ApiServer api;
};

std::string headerOf(const Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST(ApiServer, NonLoopbackListenWithoutSecretIsRefused) {
  auto loop = createEventLoop();
  app::ControlFacade facade;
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
      EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "");
    }
  }
  Response pre = a.call("OPTIONS", "/no/such", {{"origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.contentType, "");
  EXPECT_EQ(headerOf(pre, "Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(headerOf(pre, "Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(headerOf(pre, "Access-Control-Allow-Headers"), "Content-Type, Authorization, If-Match");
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
      EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "*");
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
    EXPECT_EQ(headerOf(r, "Access-Control-Allow-Origin"), "*") << c.path;
  }
  Response ct = a.call("POST", "/scripts", {{"content-type", "text/plain"}});
  EXPECT_EQ(ct.status, 415);
  EXPECT_EQ(ct.body, "{\"message\":\"Expected application/json\"}");
  EXPECT_NE(a.call("POST", "/scripts", {{"content-type", "application/json; charset=utf-8"}}).status, 415);
}

}  // namespace
}  // namespace quor::control
