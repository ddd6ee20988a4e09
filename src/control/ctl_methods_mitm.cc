// Methods on the MITM layer: status, the certificate authority, the skip
// list, recorded requests and traffic capture. They exist only when the
// facade's MITM handlers are wired (all eleven come as one group).
#include <algorithm>

#include "control/control_facade.h"
#include "control/ctl_params.h"
#include "control/ctl_server.h"

namespace quor {
namespace {

using MitmRequest = control::ControlFacade::MitmRequest;
using MitmCapture = control::ControlFacade::MitmCapture;

constexpr uint64_t kRequestsLimit = 200;

CtlJson headerPairs(const std::vector<std::pair<std::string, std::string>>& headers) {
  CtlJson list = CtlJson::array();
  for (const auto& [name, value] : headers) list.push_back(CtlJson::array({name, value}));
  return list;
}

CtlJson requestJson(const MitmRequest& q) {
  return CtlJson{{"id", q.id},
                 {"startMs", q.startedMs},
                 {"durationMs", q.durationMs},
                 {"method", q.method},
                 {"url", q.url},
                 {"status", q.status},
                 {"outbound", q.outbound},
                 {"synthesized", q.synthesized},
                 {"note", q.note},
                 {"process", q.process},
                 {"inbound", q.inbound},
                 {"connId", q.connId},
                 {"reqHeaders", headerPairs(q.requestHeaders)},
                 {"respHeaders", headerPairs(q.responseHeaders)},
                 {"reqBytes", q.requestBodyBytes},
                 {"respBytes", q.responseBodyBytes},
                 {"truncated", q.truncated}};
}

CtlJson captureSummary(const MitmCapture& c) {
  return CtlJson{{"path", c.path}, {"entries", c.entries}, {"bytes", c.bytes}};
}

}  // namespace

void CtlServer::replyMitmResult(const Request& r, int32_t status, std::string_view message, Json data) {
  switch (status) {
    case 0: return reply(r, std::move(data));
    case 1: return fail(r, 1000, message);
    case 2:
    case 3: return fail(r, 1002, message);
    default: return fail(r, 1003, message);
  }
}

bool CtlServer::runMitmMethod(const Request& r) {
  const std::string& m = r.method;
  const auto& h = facade_.mitm();
  if (m == "mitm.status") {
    auto s = h.status();
    Json skipped = Json::array();
    for (const auto& e : s.skipped)
      skipped.push_back(Json{{"host", e.host}, {"reason", e.reason},
                             {"remainMs", static_cast<uint64_t>(std::max<int64_t>(e.remainMs, 0))}});
    Json d{{"enabled", s.enabled},
           {"plainHttp", s.plainHttp},
           {"caSource", s.caSource},
           {"caFingerprint", s.caFingerprint},
           {"caNotAfter", s.caNotAfter},
           {"caError", s.caError},
           {"hostnames", s.hostnames},
           {"urlRewrites", s.urlRewrites},
           {"headerRewrites", s.headerRewrites},
           {"mapLocals", s.mapLocals},
           {"bodyRewrites", s.bodyRewrites},
           {"sessions", s.sessions},
           {"skipped", std::move(skipped)},
           // An origin certificate that is not checked must never go unnoticed.
           {"skipServerCertVerify", s.skipServerCertVerify}};
    reply(r, std::move(d));
  } else if (m == "mitm.ca.cert") {
    auto res = h.caCert();
    replyMitmResult(r, res.code, res.text, Json{{"pem", res.pem}, {"der", res.data}});
  } else if (m == "mitm.ca.export") {
    std::string passphrase;
    if (!readStringMember(r.params, "passphrase", passphrase) || passphrase.empty())
      return fail(r, 1000, "缺少 passphrase（非空字符串）"), true;
    auto res = h.caExport(passphrase);
    replyMitmResult(r, res.code, res.text, Json{{"p12", res.data}});
  } else if (m == "mitm.ca.regenerate") {
    auto res = h.caRegenerate();
    replyMitmResult(r, res.code, res.text, Json{{"pem", res.pem}});
  } else if (m == "mitm.ca.import") {
    std::string certPem, keyPem;
    if (!readStringMember(r.params, "certPem", certPem) || !readStringMember(r.params, "keyPem", keyPem))
      return fail(r, 1000, "缺少 certPem / keyPem 字符串"), true;
    auto res = h.caImport(certPem, keyPem);
    replyMitmResult(r, res.code, res.text, Json{{"pem", res.pem}});
  } else if (m == "mitm.skip.clear") {
    h.skipClear();
    reply(r, Json::object());
  } else if (m == "mitm.requests") {
    uint64_t after = paramU64(r.params, "after", 0);
    uint64_t limit = std::min(paramU64(r.params, "limit", kRequestsLimit), kRequestsLimit);
    auto got = h.requests(after, limit);
    Json list = Json::array();
    for (const auto& q : got.requests) list.push_back(requestJson(q));
    reply(r, Json{{"requests", std::move(list)}, {"lastId", got.lastId}});
  } else if (m == "mitm.requests.clear") {
    h.requestsClear();
    reply(r, Json::object());
  } else if (m == "mitm.capture.start") {
    control::ControlFacade::MitmCaptureStart q;
    if (!readStringArray(r.params, "hostnames", q.hostnames) || !readStringArray(r.params, "filter", q.filter) ||
        !readUnsignedMember(r.params, "timeLimitMs", q.timeLimitMs) ||
        !readUnsignedMember(r.params, "sizeLimit", q.sizeLimit) ||
        !readUnsignedMember(r.params, "countLimit", q.countLimit))
      return fail(r, 1000, "hostnames / filter 须为字符串数组，*Limit 须为非负整数"), true;
    auto res = h.captureStart(q, [this, alive = alive_](MitmCapture c) {
      if (!*alive) return;
      Json d = captureSummary(c);
      d["reason"] = c.reason;
      sendEvent("mitm.capture.done", std::move(d), false);
    });
    replyMitmResult(r, res.code, res.text, Json{{"path", h.captureStatus().path}});
  } else if (m == "mitm.capture.stop") {
    MitmCapture c;
    if (!h.captureStop(c)) return fail(r, 1004, "没有在进行的抓包"), true;
    reply(r, captureSummary(c));
  } else if (m == "mitm.capture.status") {
    auto c = h.captureStatus();
    Json d = captureSummary(c);
    d["active"] = c.active;
    d["remainMs"] = c.remainMs;
    d["hostnames"] = c.hostnames;
    reply(r, std::move(d));
  } else {
    return false;
  }
  return true;
}

}  // namespace quor
