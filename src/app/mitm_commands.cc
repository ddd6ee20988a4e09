#include "app/mitm_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/encoding.h"
#include "core/log.h"
#include "core/wall_clock.h"
#include "dispatch/dispatcher.h"
#include "mitm/ca_store.h"
#include "mitm/engine.h"
#include "mitm/rules.h"
#include "qutls/qutls.h"

namespace quor::app {

namespace {

using MitmResult = control::ControlFacade::MitmResult;

constexpr uint64_t kTimeCap = 3600000;
constexpr uint64_t kSizeCap = 1073741824;
constexpr uint64_t kCountCap = 10000;

MitmResult mitmError(int32_t code, std::string text) {
  MitmResult r;
  r.code = code;
  r.text = std::move(text);
  return r;
}

bool fillCaPem(const qutls_cert* ca, MitmResult& r) {
  char* pem = nullptr;
  if (qutls_cert_to_pem(ca, &pem, nullptr) != 0 || !pem) return false;
  r.pem = pem;
  qutls_free(pem);
  r.data.clear();
  size_t pos = 0;
  while (pos < r.pem.size()) {
    size_t end = r.pem.find('\n', pos);
    if (end == std::string::npos) end = r.pem.size();
    std::string_view line(r.pem.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("-----")) r.data += line;
    pos = end + 1;
  }
  return true;
}

struct OwnedCa {
  qutls_cert* ca = nullptr;
  bool owned = false;
  ~OwnedCa() {
    if (owned && ca) qutls_cert_free(ca);
  }
};

uint64_t capped(uint64_t requested, uint64_t def, uint64_t cap) {
  return requested == 0 ? def : std::min(requested, cap);
}

}  // namespace

std::string captureFileName(uint64_t unixMs) {
  std::string iso = formatIsoUtc(unixMs);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  std::string digits;
  for (char c : iso.substr(0, 19))
    if (c >= '0' && c <= '9') digits += c;
  return "quor-capture-" + digits.substr(0, 8) + "-" + digits.substr(8, 6) + ".har";
}

std::string freshCapturePath(const std::string& folder, uint64_t unixMs) {
  std::string name = captureFileName(unixMs);
  std::string stem = folder + "/" + name.substr(0, name.size() - 4);
  std::string path = stem + ".har";
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(path, ec)); ++n)
    path = stem + "-" + std::to_string(n) + ".har";
  return path;
}

control::ControlFacade::MitmStatus MitmCommands::status() const {
  control::ControlFacade::MitmStatus s;
  mitm::Engine* engine = ctx->engine.get();
  std::shared_ptr<const mitm::Rules> rules = ctx->dispatcher ? ctx->dispatcher->mitmRules() : nullptr;
  s.enabled = engine && engine->hasContexts() && rules && !rules->includes.empty();
  s.plainHttp = rules && rules->plainHttp;
  s.caSource = ctx->caSource == 1 ? "config" : ctx->caSource == 2 ? "state" : "";
  s.caError = ctx->caError;
  if (engine && engine->ca()) {
    uint8_t d[32];
    if (qutls_cert_sha256(engine->ca(), d) == 0) {
      for (int i = 0; i < 32; ++i) s.caFingerprint += fmt::format("{}{:02X}", i ? ":" : "", d[i]);
    }
    s.caNotAfter = qutls_cert_not_after(engine->ca());
  }
  if (rules) {
    s.hostnames = rules->includes.size() + rules->excludes.size();
    s.urlRewrites = rules->urlRewriter.size();
    s.headerRewrites = rules->headerRewriter.size();
    s.mapLocals = rules->localMapper.size();
    s.bodyRewrites = rules->bodyRewriter.size();
  }
  if (engine) {
    s.sessions = engine->sessionCount();
    for (auto& k : engine->skippedHosts(50)) s.skipped.push_back({k.host, k.reason, k.remainMs});
    s.skipServerCertVerify = engine->skipServerCertVerify();
  }
  return s;
}

namespace {

// The state folder's CA: the engine's when it came from there, else loaded
// (or made) from the files.
OwnedCa stateCa(MitmScriptContext& ctx) {
  OwnedCa r;
  if (ctx.engine && ctx.engine->ca() && ctx.caSource == 2) {
    r.ca = const_cast<qutls_cert*>(ctx.engine->ca());
    return r;
  }
  mitm::CaLoadResult l = mitm::loadCa(ctx.stateFolder, "", "");
  if (l.generated) logInfo("[MITM] CA generated in the state directory");
  r.ca = l.ca;
  r.owned = true;
  return r;
}

}  // namespace

MitmResult MitmCommands::caCert() {
  MitmResult r;
  if (ctx->engine && ctx->engine->ca()) {
    if (!fillCaPem(ctx->engine->ca(), r)) return mitmError(4, "export failed");
    return r;
  }
  if (!config->mitm.caP12.empty()) {
    mitm::CaLoadResult l = mitm::loadCa(ctx->stateFolder, config->mitm.caP12, config->mitm.caPassphrase);
    if (!l.ca) return mitmError(3, l.error);
    bool ok = fillCaPem(l.ca, r);
    qutls_cert_free(l.ca);
    return ok ? r : mitmError(4, "export failed");
  }
  OwnedCa ca = stateCa(*ctx);
  if (!ca.ca) return mitmError(3, "CA unavailable");
  return fillCaPem(ca.ca, r) ? r : mitmError(4, "export failed");
}

MitmResult MitmCommands::caExport(const std::string& passphrase) {
  if (!config->mitm.caP12.empty()) return mitmError(2, "CA 由配置文件提供（ca-p12），无需导出");
  OwnedCa ca = stateCa(*ctx);
  if (!ca.ca) return mitmError(3, "CA unavailable");
  uint8_t* der = nullptr;
  size_t len = 0;
  if (qutls_cert_to_p12(ca.ca, passphrase.c_str(), &der, &len) != 0 || !der) return mitmError(4, "export failed");
  MitmResult r;
  r.data = base64Encode(std::span<const uint8_t>(der, len));
  qutls_free(der);
  return r;
}

MitmResult MitmCommands::caRegenerate() {
  if (!config->mitm.caP12.empty()) return mitmError(2, "CA 由配置文件提供（ca-p12），请改配置");
  mitm::CaLoadResult l = mitm::regenerateCa(ctx->stateFolder);
  if (!l.ca) return mitmError(4, l.error);
  MitmResult r;
  fillCaPem(l.ca, r);
  r.data.clear();
  logWarn("[MITM] CA regenerated; the old CA is no longer used, install and trust the new one");
  if (ctx->engine) {
    ctx->engine->installCa(l.ca);
    ctx->caSource = 2;
    ctx->caError.clear();
  } else {
    qutls_cert_free(l.ca);
  }
  return r;
}

MitmResult MitmCommands::caImport(const std::string& certPem, const std::string& keyPem) {
  if (!config->mitm.caP12.empty()) return mitmError(2, "CA 由配置文件提供（ca-p12），请改配置");
  mitm::CaLoadResult l = mitm::importCa(ctx->stateFolder, certPem, keyPem);
  if (!l.ca) return mitmError(1, l.error);
  MitmResult r;
  fillCaPem(l.ca, r);
  r.data.clear();
  logInfo("[MITM] CA imported into the state directory");
  if (ctx->engine) {
    ctx->engine->installCa(l.ca);
    ctx->caSource = 2;
    ctx->caError.clear();
  } else {
    qutls_cert_free(l.ca);
  }
  return r;
}

control::ControlFacade::MitmRequests MitmCommands::requests(uint64_t afterId, uint64_t limit) const {
  control::ControlFacade::MitmRequests out;
  if (!ctx->engine) return out;
  mitm::RequestHistory& h = ctx->engine->history();
  for (auto& rec : h.since(afterId, limit)) {
    control::ControlFacade::MitmRequest e;
    e.id = rec.id;
    e.startedMs = rec.log.startedMs;
    e.durationMs = rec.log.durationMs;
    e.method = rec.log.method;
    e.url = rec.log.url;
    e.outbound = rec.log.outbound;
    e.note = rec.log.note;
    e.process = rec.process;
    e.inbound = rec.inbound;
    e.status = rec.log.status;
    e.synthesized = rec.log.synthesized;
    e.truncated = rec.truncated;
    e.connId = rec.connId;
    for (const auto& p : rec.log.requestHeaders) e.requestHeaders.push_back(p);
    for (const auto& p : rec.log.responseHeaders) e.responseHeaders.push_back(p);
    e.requestBodyBytes = rec.log.requestBodyBytes;
    e.responseBodyBytes = rec.log.responseBodyBytes;
    out.requests.push_back(std::move(e));
  }
  out.lastId = h.nextId() - 1;
  return out;
}

void MitmCommands::setCaptureHosts(std::vector<std::string> hosts) {
  if (hosts == ctx->captureHosts) return;
  ctx->captureHosts = std::move(hosts);
  applyMitmAndScripts(*ctx, *config, false);
}

MitmResult MitmCommands::startCapture(const control::ControlFacade::MitmCaptureStart& request,
                                      std::function<void(control::ControlFacade::MitmCapture)> done) {
  if (ctx->engine && ctx->engine->capture().running()) return mitmError(1, "a capture is already running");
  std::string joined;
  for (const auto& h : request.hostnames) joined += h + ",";
  mitm::Rules scratch;
  if (auto bad = scratch.setHostnames(joined); !bad.empty()) return mitmError(1, "invalid hostname: " + bad.front());
  setCaptureHosts(request.hostnames);
  if (!ctx->engine) return mitmError(3, "MITM is off; pass hostnames to decrypt during the capture");
  mitm::Capture::Options o;
  o.path = freshCapturePath(captureFolder, wallClockMs());
  o.filters = request.filter;
  o.timeLimitMs = static_cast<uint32_t>(capped(request.timeLimitMs, mitm::Capture::kDefaultTimeMs, kTimeCap));
  o.sizeLimit = capped(request.sizeLimit, mitm::Capture::kDefaultSize, kSizeCap);
  o.countLimit = capped(request.countLimit, mitm::Capture::kDefaultCount, kCountCap);
  captureStartHosts = request.hostnames;
  captureDone = std::move(done);
  std::string error;
  bool started = ctx->engine->capture().start(
      std::move(o),
      [this](mitm::Capture::Summary s) {
        setCaptureHosts({});
        control::ControlFacade::MitmCapture c;
        c.path = s.path;
        c.entries = s.entries;
        c.bytes = s.bytes;
        c.reason = s.reason;
        c.hostnames = captureStartHosts;
        if (auto cb = std::move(captureDone)) cb(std::move(c));
      },
      error);
  if (!started) {
    setCaptureHosts({});
    captureDone = nullptr;
    return mitmError(4, error);
  }
  return MitmResult{};
}

bool MitmCommands::stopCapture(control::ControlFacade::MitmCapture& out) {
  if (!ctx->engine) return false;
  mitm::Capture::Summary s;
  if (!ctx->engine->capture().stop(&s)) return false;
  out.path = s.path;
  out.entries = s.entries;
  out.bytes = s.bytes;
  out.reason = s.reason;
  return true;
}

control::ControlFacade::MitmCapture MitmCommands::captureStatus() const {
  control::ControlFacade::MitmCapture c;
  if (!ctx->engine) return c;
  mitm::Capture::Status st = ctx->engine->capture().status();
  c.active = st.running;
  c.path = st.path;
  c.entries = st.entries;
  c.bytes = st.bytes;
  c.remainMs = st.remainingMs;
  c.hostnames = ctx->captureHosts;
  return c;
}

void installMitmHandlers(AppControlFacade& facade, MitmCommands& m) {
  auto& h = facade.mitmHandlers;
  h.status = [&m] { return m.status(); };
  h.caCert = [&m] { return m.caCert(); };
  h.caExport = [&m](const std::string& p) { return m.caExport(p); };
  h.caRegenerate = [&m] { return m.caRegenerate(); };
  h.caImport = [&m](const std::string& c, const std::string& k) { return m.caImport(c, k); };
  h.skipClear = [&m] {
    if (m.ctx->engine) m.ctx->engine->clearSkipped();
  };
  h.requests = [&m](uint64_t after, uint64_t limit) { return m.requests(after, limit); };
  h.requestsClear = [&m] {
    if (m.ctx->engine) m.ctx->engine->history().clear();
  };
  h.captureStart = [&m](const control::ControlFacade::MitmCaptureStart& r,
                        std::function<void(control::ControlFacade::MitmCapture)> d) {
    return m.startCapture(r, std::move(d));
  };
  h.captureStop = [&m](control::ControlFacade::MitmCapture& out) { return m.stopCapture(out); };
  h.captureStatus = [&m] { return m.captureStatus(); };
}

}  // namespace quor::app
