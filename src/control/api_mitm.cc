#include "control/api_mitm.h"

#include "config/config.h"

namespace quor::control {

std::string mitmUrlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

ApiJson apiMitmRequestsJson(const ControlFacade& facade, std::optional<uint64_t> connId) {
  ApiJson list = ApiJson::array();
  const auto& h = facade.mitm();
  if (!h.requests) return list;
  for (const auto& q : h.requests(0, 200).requests) {
    if (connId && q.connId != *connId) continue;
    ApiJson e = ApiJson::object();
    e["id"] = q.id;
    e["connId"] = std::to_string(q.connId);
    e["timeMs"] = q.startedMs;
    e["method"] = q.method;
    e["host"] = mitmUrlHost(q.url);
    e["status"] = q.status;
    e["https"] = q.url.rfind("https://", 0) == 0;
    e["durationMs"] = q.durationMs;
    e["outbound"] = q.outbound;
    list.push_back(std::move(e));
  }
  return list;
}

Response apiMitmCaResponse(const ControlFacade& facade) {
  const auto& h = facade.mitm();
  if (!h.status) return errorResponse(501, "MITM not available");
  auto res = h.caCert();
  if (res.code != 0 || res.pem.empty()) return errorResponse(503, res.text.empty() ? "CA unavailable" : res.text);
  Response r;
  r.status = 200;
  r.contentType = "application/x-x509-ca-cert";
  r.body = res.pem;
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"quor-mitm-ca.crt\"");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

ApiJson apiHttpsDiagnosticsJson(const ControlFacade& facade) {
  const auto& h = facade.mitm();
  ApiJson o = ApiJson::object();
  o["available"] = static_cast<bool>(h.status);
  if (!h.status) return o;
  auto s = h.status();
  o["enabled"] = s.enabled;
  o["sessions"] = s.sessions;
  o["effectiveHosts"] = facade.loadedConfig() ? facade.loadedConfig()->mitm.hostname : std::string();
  o["ruleCount"] = s.urlRewrites + s.headerRewrites + s.mapLocals + s.bodyRewrites;
  o["fingerprint"] = s.caFingerprint;
  o["expires"] = s.caNotAfter;
  o["caError"] = s.caError;
  o["skipServerCertVerify"] = s.skipServerCertVerify;
  ApiJson skipped = ApiJson::array();
  for (const auto& e : s.skipped) skipped.push_back(ApiJson{{"host", e.host}, {"reason", e.reason}});
  o["skipped"] = std::move(skipped);
  o["requests"] = apiMitmRequestsJson(facade, std::nullopt);
  return o;
}

}  // namespace quor::control
