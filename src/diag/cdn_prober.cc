#include "diag/cdn_prober.h"

#include <fmt/format.h>

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "transport/tls/tls_dialer.h"

namespace quor::diag {

namespace {

// Dials one fixed address whatever the target, and notes how long the
// first successful dial took (TCP and, over a TLS dialer, the handshake).
class PinnedDialer final : public Dialer {
 public:
  PinnedDialer(std::shared_ptr<Dialer> inner, Endpoint pinned, std::shared_ptr<uint32_t> dialMs)
      : inner_(std::move(inner)), pinned_(std::move(pinned)), dialMs_(std::move(dialMs)) {}
  void dial(const Endpoint&, Completion done) override {
    uint64_t t0 = monotonicMs();
    inner_->dial(pinned_, [t0, cell = dialMs_, done = std::move(done)](Result<StreamPtr> r) mutable {
      if (r && *cell == 0) *cell = uint32_t(std::max<uint64_t>(monotonicMs() - t0, 1));
      done(std::move(r));
    });
  }

 private:
  std::shared_ptr<Dialer> inner_;
  Endpoint pinned_;
  std::shared_ptr<uint32_t> dialMs_;
};

// Shares a dialer the round does not own.
class BorrowedDialer final : public Dialer {
 public:
  explicit BorrowedDialer(Dialer& d) : d_(d) {}
  void dial(const Endpoint& target, Completion done) override { d_.dial(target, std::move(done)); }

 private:
  Dialer& d_;
};

std::string param(const OutboundCfg& e, const char* key) {
  auto it = e.params.find(key);
  return it == e.params.end() ? std::string() : it->second;
}

std::string firstOf(const OutboundCfg& e, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (std::string v = param(e, k); !v.empty()) return v;
  return {};
}

bool isIpLiteral(std::string_view text, bool* v6 = nullptr) {
  uint8_t addr[16];
  bool six = false;
  if (!parseIp(text, addr, six)) return false;
  if (v6) *v6 = six;
  return true;
}

std::string digitsAfter(std::string_view body, std::string_view marker) {
  size_t at = body.find(marker);
  if (at == std::string_view::npos) return {};
  size_t i = at + marker.size();
  while (i < body.size() && body[i] == ' ') ++i;
  size_t j = i;
  while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j;
  return std::string(body.substr(i, j - i));
}

}  // namespace

std::string cdnEdgeErrorCode(std::string_view body, std::string_view server) {
  std::string s(server);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (s.find("cloudflare") == std::string::npos) return {};
  if (std::string code = digitsAfter(body, "error code:"); !code.empty()) return code;
  if (std::string code = digitsAfter(body, "errorCode:"); !code.empty()) return code;
  if (body.find("cf-error") != std::string_view::npos && body.find("| Cloudflare</title>") != std::string_view::npos)
    return "?";
  return {};
}

struct CdnProber::Round {
  std::vector<std::string> ips;
  std::vector<CdnProbeResult> results;
  std::shared_ptr<Dialer> dialer;  // a TlsDialer of this round, or the base borrowed
  std::string url;
  uint16_t port = 0;
  uint32_t timeoutMs = 0;
  size_t next = 0, inFlight = 0, done = 0;
  bool pumping = false, pumpAgain = false;
  Callback callback;
};

CdnProber::CdnProber(EventLoop& loop, Dialer& base)
    : loop_(loop), base_(base), http_(std::make_unique<HttpClient>(loop)) {}

CdnProber::~CdnProber() {
  *alive_ = false;
  http_.reset();
}

std::string CdnProber::probe(const OutboundCfg& entry, const std::vector<std::string>& ips, uint32_t timeoutMs,
                             Callback done) {
  if (ips.empty()) return "ips 为空";
  if (ips.size() > kMaxIps) return "一次最多 " + std::to_string(kMaxIps) + " 个 IP，请分批";
  for (const auto& ip : ips)
    if (!isIpLiteral(ip)) return "不是 IP 字面量：" + ip;
  std::string host = firstOf(entry, {"xhttp-host", "ws-host", "sni"});
  std::string sni = param(entry, "sni");
  if (sni.empty()) sni = host;
  if (sni.empty() && !isIpLiteral(entry.server)) sni = entry.server;
  std::string requestHost = host.empty() ? sni : host;
  if (requestHost.empty()) return "节点没有可用的域名（sni / host 都没写，server 也是 IP），无从优选";
  bool tls = !(param(entry, "tls") == "false" || entry.port == 80);
  std::string path = firstOf(entry, {"xhttp-path", "ws-path"});
  if (path.empty() || path[0] != '/') path = "/" + path;
  uint16_t port = entry.port != 0 ? entry.port : (tls ? 443 : 80);
  uint32_t timeout = timeoutMs == 0 ? 3000 : timeoutMs;
  timeout = std::clamp<uint32_t>(timeout, 500, 10000);
  std::string url = (tls ? "https://" : "http://") + requestHost;
  if (port != (tls ? 443 : 80)) url += ":" + std::to_string(port);
  url += path;

  auto round = std::make_shared<Round>();
  if (tls) {
    TlsDialer::Config config;
    config.sni = sni;
    config.alpn = "http/1.1";
    auto t = std::make_shared<TlsDialer>(loop_, base_, std::move(config));
    if (!t->hasContext()) return "TLS 初始化失败";
    round->dialer = std::move(t);
  } else {
    round->dialer = std::make_shared<BorrowedDialer>(base_);
  }
  round->ips = ips;
  round->results.resize(ips.size());
  round->url = url;
  round->port = port;
  round->timeoutMs = timeout;
  round->callback = std::move(done);
  logInfo("[probe.cdn] '{}' probing {} IP(s) ({}, SNI {}, timeout {}ms)", entry.name, ips.size(), url, sni, timeout);
  pump(round);
  return {};
}

void CdnProber::pump(const std::shared_ptr<Round>& round) {
  if (round->pumping) {
    round->pumpAgain = true;
    return;
  }
  round->pumping = true;
  do {
    round->pumpAgain = false;
    while (round->next < round->ips.size() && round->inFlight < kMaxInFlight) {
      size_t index = round->next++;
      ++round->inFlight;
      probeOne(round, index);
    }
  } while (round->pumpAgain);
  round->pumping = false;
  if (round->done == round->ips.size() && round->callback) {
    Callback cb = std::move(round->callback);
    round->callback = nullptr;
    cb(std::move(round->results));
  }
}

void CdnProber::probeOne(const std::shared_ptr<Round>& round, size_t index) {
  const std::string& ip = round->ips[index];
  bool v6 = false;
  isIpLiteral(ip, &v6);
  auto dialMs = std::make_shared<uint32_t>(0);
  auto pinned = std::make_shared<PinnedDialer>(round->dialer, Endpoint::fromIp(ip, round->port, v6), dialMs);
  auto body = std::make_shared<std::string>();
  uint64_t start = monotonicMs();
  HttpClient::Options o;
  o.captureHeaders = {"server"};
  o.timeoutMs = round->timeoutMs;
  auto onData = [body](std::span<const uint8_t> chunk) {
    size_t room = kMaxBody - std::min(kMaxBody, body->size());
    body->append(reinterpret_cast<const char*>(chunk.data()), std::min(room, chunk.size()));
  };
  auto onDone = [this, alive = alive_, round, index, pinned, dialMs, body, start](Result<HttpClient::Response> r) {
    if (!*alive) return;
    CdnProbeResult& res = round->results[index];
    res.ip = round->ips[index];
    res.totalMs = uint32_t(monotonicMs() - start);
    res.dialMs = *dialMs;
    if (r) {
      res.status = r->status;
      res.rttMs = res.dialMs < res.totalMs ? res.totalMs - res.dialMs : 0;
      auto it = r->headers.find("server");
      std::string code = cdnEdgeErrorCode(*body, it == r->headers.end() ? std::string_view() : it->second);
      if (code.empty()) {
        res.ok = true;
        res.reason = "ok";
      } else {
        res.reason = "cdn-" + code;
      }
      logDebug("[probe.cdn] {} → {} ({})", res.ip, res.status, code.empty() ? "reached origin" : "edge rejected " + code);
    } else if (r.error() == Error::Timeout) {
      res.reason = "timeout";
    } else {
      res.reason = res.dialMs != 0 ? "http" : "dial";
    }
    --round->inFlight;
    ++round->done;
    pump(round);
  };
  http_->get(*pinned, round->url, std::move(onData), std::move(onDone), std::move(o));
}

}  // namespace quor::diag
