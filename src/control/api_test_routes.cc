// Routes that start work finishing later (latency tests, health checks, name
// look-ups, line tests) and the diagnostics documents.
#include <algorithm>
#include "core/ascii.h"
#include <cctype>
#include <cstdlib>

#include "control/control_facade.h"
#include "control/api_documents.h"
#include "control/api_mitm.h"
#include "control/api_server.h"
#include "dispatch/conn_log.h"
#include "dns/dns_query_log.h"

namespace quor::control {

namespace {

constexpr uint64_t kDnsWindow = 1000;
constexpr size_t kLineTestLines = 256;

bool parseDecimalU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// One answer at most: whoever takes the reply first sends it, with the
// cross-origin lines the dispatcher would have added.
struct OneShot {
  HttpServer::Reply reply;
  std::vector<std::pair<std::string, std::string>> cors;
  void operator()(Response r) {
    if (!reply) return;
    auto fn = std::move(reply);
    reply = nullptr;
    r.headers.insert(r.headers.end(), cors.begin(), cors.end());
    fn(std::move(r));
  }
};

bool unsignedIn(const ApiJson& o, const char* key, uint64_t lo, uint64_t hi, uint32_t& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  uint64_t v = it->get<uint64_t>();
  if (v < lo || v > hi) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

uint32_t requestTimeoutMs(const Request& req) {
  std::string t = req.queryParam("timeout");
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-' || t[0] == '+')) return 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (v < 1) return 0;
  if (v >= 4294967296LL) return 4294967295U;
  return static_cast<uint32_t>(v);
}

uint32_t groupDelayDeadlineMs(uint64_t members, uint32_t timeoutMs) {
  uint64_t batches = (std::max<uint64_t>(members, 1) + 15) / 16;
  uint64_t per = std::min<uint64_t>(timeoutMs ? timeoutMs : 5000, 30000);
  return static_cast<uint32_t>(std::min<uint64_t>(batches * per + 5000, 120000));
}

Response ApiServer::delayTest(const Request& req, const std::string& name) {
  ControlFacade::ProxyInfo info;
  if (!facade_->findProxy(name, info)) return errorResponse(404, "proxy not found");
  std::string url = req.queryParam("url");
  uint32_t t = requestTimeoutMs(req);
  uint32_t deadline = std::min<uint32_t>(t ? t : 5000, 30000) + 5000;
  auto alive = alive_;
  auto cors = withCors(emptyResponse(200), req).headers;
  return deferredResponse(
      [this, alive, name, url, t, cors](HttpServer::Reply reply) {
        auto answer = std::make_shared<OneShot>(OneShot{std::move(reply), cors});
        bool started = facade_->testProxyDelay(name, url, t, [alive, answer](int32_t d) {
          if (!*alive) return;
          if (d < 0) return (*answer)(errorResponse(408, "timeout"));
          (*answer)(jsonResponse(ApiJson{{"delay", d}, {"meanDelay", d}}));
        });
        if (!started) (*answer)(errorResponse(501, "delay test unavailable (no event loop)"));
      },
      deadline);
}

Response ApiServer::groupDelayTest(const Request& req, const ControlFacade::ProxyInfo& group,
                                   bool healthCheck) {
  std::string url = req.queryParam("url");
  uint32_t t = requestTimeoutMs(req);
  uint32_t deadline = groupDelayDeadlineMs(group.members.size(), t);
  auto alive = alive_;
  auto cors = withCors(emptyResponse(200), req).headers;
  std::string name = group.name;
  return deferredResponse(
      [this, alive, name, url, t, cors, healthCheck](HttpServer::Reply reply) {
        auto answer = std::make_shared<OneShot>(OneShot{std::move(reply), cors});
        bool started = facade_->testGroupDelays(
            name, url, t,
            [alive, answer, healthCheck](ControlFacade::GroupDelays list, bool) {
              if (!*alive) return;
              if (healthCheck) return (*answer)(emptyResponse(204));
              ApiJson o = ApiJson::object();
              for (const auto& [member, d] : list) o[member] = d < 0 ? 0 : d;
              (*answer)(jsonResponse(o));
            },
            nullptr);
        if (!started)
          (*answer)(errorResponse(501, healthCheck ? "health check unavailable" : "delay test unavailable (no event loop)"));
      },
      deadline);
}

Response ApiServer::dnsQuery(const Request& req) {
  std::string name = req.queryParam("name");
  if (name.empty()) return errorResponse(400, "missing 'name'");
  std::string type = toLowerAscii(req.queryParam("type"));
  if (type != "" && type != "a" && type != "aaaa") return errorResponse(400, "type must be A or AAAA");
  auto alive = alive_;
  auto cors = withCors(emptyResponse(200), req).headers;
  return deferredResponse(
      [this, alive, name, type, cors](HttpServer::Reply reply) {
        auto answer = std::make_shared<OneShot>(OneShot{std::move(reply), cors});
        bool started = facade_->resolveDomain(name, [alive, answer, name, type](Result<std::vector<Endpoint>> r) {
          if (!*alive) return;
          ApiJson o = ApiJson::object();
          o["Status"] = r.hasValue() ? 0 : 3;
          ApiJson q = ApiJson::object();
          q["Name"] = name;
          q["Type"] = type == "aaaa" ? 28 : 1;
          o["Question"] = ApiJson::array({q});
          ApiJson answers = ApiJson::array();
          if (r.hasValue()) {
            for (const auto& e : r.value()) {
              if ((type == "a" && e.ipv6) || (type == "aaaa" && !e.ipv6) || e.ip.empty()) continue;
              ApiJson a = ApiJson::object();
              a["Name"] = name;
              a["Type"] = e.ipv6 ? 28 : 1;
              a["TTL"] = 0;
              a["data"] = e.ip;
              answers.push_back(std::move(a));
            }
          }
          o["Answer"] = std::move(answers);
          (*answer)(jsonResponse(o));
        });
        if (!started) (*answer)(errorResponse(501, "no resolver configured"));
      },
      0);
}

Response ApiServer::diagnostics(const Request& req, const std::vector<std::string>& seg) {
  if (req.method != "GET") return errorResponse(405, "method not allowed");
  ControlFacade& f = *facade_;
  Response r;
  if (seg.size() == 2 && seg[1] == "dns") {
    uint64_t after = 0;
    if (req.queryMap.count("afterSeq") && !parseDecimalU64(req.queryParam("afterSeq"), after))
      return errorResponse(400, "invalid DNS cursor");
    DnsRecentLog* log = f.queryLog() ? &f.queryLog()->recent() : nullptr;
    uint64_t newest = log ? log->latestSeq() : 0;
    bool reset = after > newest;
    if (reset) after = 0;
    ApiJson o = ApiJson::object();
    o["seq"] = newest;
    ApiJson list = ApiJson::array();
    if (log) {
      for (const auto& [s, q] : log->since(after, kDnsWindow)) {
        ApiJson e = ApiJson::object();
        e["seq"] = s;
        e["timeMs"] = static_cast<uint64_t>(std::max<int64_t>(q.timeMs, 0));
        e["domain"] = q.domain;
        e["qtype"] = q.qtype;
        e["answers"] = q.answers;
        e["fakeIp"] = q.fakeIp;
        e["cached"] = q.cached;
        e["upstream"] = q.upstream;
        e["durationMs"] = q.durationMs;
        e["rcode"] = q.rcode;
        e["client"] = q.client;
        if (!q.path.empty()) {
          ApiJson steps = ApiJson::array();
          for (const auto& n : q.path) {
            ApiJson st = ApiJson::object();
            st["ms"] = n.elapsedMs;
            st["kind"] = n.kind;
            st["upstream"] = n.who;
            st["detail"] = n.text;
            steps.push_back(std::move(st));
          }
          e["path"] = std::move(steps);
        }
        list.push_back(std::move(e));
      }
    }
    o["queries"] = std::move(list);
    o["reset"] = reset;
    o["capacity"] = kDnsWindow;
    r = jsonResponse(o);
  } else if (seg.size() == 2 && seg[1] == "https") {
    r = jsonResponse(apiHttpsDiagnosticsJson(f));
  } else if (seg.size() == 3 && seg[1] == "connections") {
    uint64_t id = 0;
    if (!parseDecimalU64(seg[2], id)) return errorResponse(400, "invalid connection id");
    auto detail = f.connectionEvents(id);
    ApiJson o = ApiJson::object();
    o["available"] = detail.has_value();
    ApiJson events = ApiJson::array();
    if (detail && detail->log) {
      for (const auto& n : detail->log->notes()) {
        if (std::string_view(n.cat) == "MITM") continue;
        ApiJson e = ApiJson::object();
        e["tsUs"] = static_cast<uint64_t>(std::max<int64_t>(n.tsUs, 0));
        e["cat"] = n.cat;
        e["msg"] = n.msg;
        events.push_back(std::move(e));
      }
    }
    o["events"] = std::move(events);
    o["requests"] = apiMitmRequestsJson(f, id);
    r = jsonResponse(o);
  } else {
    return errorResponse(404, "unknown diagnostic");
  }
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response ApiServer::lineTestRoute(const Request& req) {
  const std::string& m = req.method;
  if (m == "GET") {
    Response r = currentTest_ ? jsonResponse(currentTest_->state) : jsonResponse(ApiJson{{"id", ""}});
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  if (m == "DELETE") {
    if (!currentTest_ || req.queryParam("id") != currentTest_->runId) return errorResponse(409, "Test has changed");
    facade_->cancelDiagnostics(currentTest_->runId);
    return emptyResponse(204);
  }
  if (m != "POST") return errorResponse(405, "method not allowed");
  if (currentTest_ && !currentTest_->finished) return errorResponse(409, "A test is already running");
  ApiJson body = ApiJson::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("test") ||
      !body["test"].is_string())
    return errorResponse(400, "Expected node and test");
  ControlFacade::DiagRequest q;
  q.name = body["name"].get<std::string>();
  q.test = body["test"].get<std::string>();
  q.concurrency = 1;
  if (q.test == "upload" || q.test == "download") {
    if (!unsignedIn(body, "durationMs", 1, 60000, q.durationMs) || !unsignedIn(body, "concurrency", 1, 8, q.concurrency))
      return errorResponse(400, "Invalid duration or concurrency");
    // No URL: the run downloads from its speed-test host, `diag-speed-host`
    // when set, the built-in one otherwise.
  }
  auto test = std::make_shared<LineTest>();
  test->state = ApiJson::object();
  test->state["name"] = q.name;
  test->state["test"] = q.test;
  test->state["finished"] = false;
  test->state["lines"] = ApiJson::array();
  
  auto onLine = [test](const ControlFacade::DiagLine& l) {
    auto& t = test;
    ApiJson& lines = t->state["lines"];
    if (lines.size() >= kLineTestLines) lines.erase(lines.begin());
    ApiJson e = ApiJson::object();
    e["time"] = static_cast<uint64_t>(l.tsUs / 1000);
    e["level"] = l.level;
    e["message"] = l.text;
    lines.push_back(std::move(e));
  };
  auto onDone = [test](const ControlFacade::DiagDone& d) {
    auto& t = test;
    t->finished = true;
    t->state["finished"] = true;
    t->state["ok"] = d.ok;
    t->state["error"] = d.error;
    ApiJson result = ApiJson::object();
    for (const auto& [k, v] : d.numbers) result[k] = v;
    for (const auto& [k, v] : d.texts) result[k] = v;
    for (const auto& [k, v] : d.arrays) result[k] = v;
    t->state["result"] = std::move(result);
  };
  std::string error;
  int code = facade_->startDiagnostics(q, onLine, onDone, test->runId, error);
  if (code != 0) {
    return errorResponse(code == 3 ? 501 : code == 1 ? 404 : 400,
                         error.empty() ? "Test unavailable for this node" : error);
  }
  test->state["id"] = test->runId;
  currentTest_ = test;
  return jsonResponse(test->state);
}

}  // namespace quor::control
