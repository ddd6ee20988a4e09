// The "tcp" test: one HTTP request through the proxy, with the step times
// its trace dialers left in the context.
#include <fmt/format.h>

#include "core/monotonic_clock.h"
#include "diag/diag_runner.h"
#include "outbound/dialer_adapters.h"

namespace quor::diag {

namespace {
constexpr const char* kDefaultTestUrl = "http://www.gstatic.com/generate_204";
}

void Runner::startTcp() {
  std::string url = request_.url;
  if (url.empty()) url = options_.defaultTestUrl.empty() ? kDefaultTestUrl : options_.defaultTestUrl;
  dialer_ = std::make_unique<OutboundDialer>(outbound_);
  Dialer* use = dialer_.get();
  if (url.compare(0, 8, "https://") == 0) {
    if (!options_.wrapTls) return finish(false, "https is not supported");
    tlsDialer_ = options_.wrapTls(*dialer_);
    if (!tlsDialer_) return finish(false, "https is not supported");
    use = tlsDialer_.get();
  } else if (url.compare(0, 7, "http://") != 0) {
    return finish(false, "url must be http:// or https://");
  }
  httpClient_ = std::make_unique<HttpClient>(*options_.loop);
  HttpClient::Options o;
  o.timeoutMs = deadlineMs();
  o.probe = true;
  context_->log("info", fmt::format("Requesting {} through {}", url, target_));
  uint64_t t0 = monotonicMs();
  httpClient_->get(*use, url, nullptr, weakCall([url, t0](Runner& self, Result<HttpClient::Response> r) {
                     self.tcpOnResponse(std::move(r), url, t0);
                   }),
                   o);
}

void Runner::tcpOnResponse(Result<HttpClient::Response> r, const std::string& url, uint64_t t0Ms) {
  if (!r) {
    context_->log("error", fmt::format("Connect through {} to {} failed: {}", target_, url, errorName(r.error())));
    std::string error = !context_->failure.empty() ? context_->failure
                                                   : "connect failed: " + std::string(errorName(r.error()));
    return finish(false, std::move(error));
  }
  const HttpClient::Response& resp = r.value();
  int32_t s = resp.status;
  bool ok = s >= 200 && s <= 399;
  uint64_t c = resp.connectMs, rtt, total;
  if (resp.rttMs) {
    rtt = *resp.rttMs;
    total = c + rtt;
  } else {
    total = monotonicMs() - t0Ms;
    rtt = total > c ? total - c : total;
  }
  context_->log(ok ? "ok" : "warn", fmt::format("Connect through {} to {} {}. HTTP {}. RTT: {} ms", target_, url,
                                                ok ? "successfully" : "but got an error status", s, rtt));
  context_->log("info", fmt::format("Total time cost for a single HTTP request: {} ms", total));
  Numbers numbers;
  Texts texts;
  if (context_->resolveMs) numbers.emplace_back("resolveMs", *context_->resolveMs);
  numbers.emplace_back("connectMs", context_->connectMs ? int64_t(*context_->connectMs) : int64_t(c));
  if (context_->handshakeMs) numbers.emplace_back("handshakeMs", *context_->handshakeMs);
  numbers.emplace_back("rttMs", int64_t(rtt));
  numbers.emplace_back("totalMs", int64_t(total));
  numbers.emplace_back("status", s);
  if (!context_->address.empty()) texts.emplace_back("address", context_->address);
  if (!context_->iface.empty()) texts.emplace_back("iface", context_->iface);
  finish(ok, ok ? std::string() : fmt::format("HTTP {}", s), std::move(numbers), std::move(texts));
}

}  // namespace quor::diag
