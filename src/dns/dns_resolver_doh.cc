// DNS over HTTPS (RFC 8484, POST): every question goes to every URL at once;
// replies are taken in as they arrive and the query ends by the same
// decision as a plain one. Each request ends by the HTTP client's time-out.
#include <memory>

#include "core/log.h"
#include "core/log_throttle.h"
#include "core/monotonic_clock.h"
#include "core/url_util.h"
#include "dns/dns_resolver.h"
#include "transport/http/http_client.h"

namespace quor {

namespace {
constexpr const char* kDnsMessage = "application/dns-message";
// A DNS message cannot be longer: a larger answer is not one, and reading it
// on would only cost memory and loop time.
constexpr uint64_t kDohMaxAnswerBytes = 65535;
// Asked when a DoH URL names no host to warm a connection for.
constexpr const char* kPrewarmFallbackHost = "example.com";

std::string hostOfUrl(const std::string& url) {
  size_t at = url.find("://");
  std::string rest = at == std::string::npos ? url : url.substr(at + 3);
  return rest.substr(0, rest.find_first_of(":/"));
}

HttpClient::Options dohOptions(uint32_t timeoutMs) {
  HttpClient::Options o;
  o.timeoutMs = timeoutMs;
  o.keepAlive = true;
  o.maxBodyBytes = kDohMaxAnswerBytes;
  return o;
}

// Said at warn once in a while per URL: every lookup would otherwise repeat it.
void warnOversizedAnswer(const std::string& url) {
  static LogThrottle throttle(30000);
  uint64_t held = 0;
  if (!throttle.allow(url, held)) return;
  logWarn("[doh] {} answered with more than {} bytes, which no DNS message can be; the URL failed{}", url,
          kDohMaxAnswerBytes, held ? fmt::format(" ({} more since)", held) : std::string());
}
}  // namespace

void DnsResolver::dropIdle() {
  if (dohClient_) dohClient_->closeIdle();
}

void DnsResolver::sendDoh(Query& q) {
  q.pendingA = true;
  q.pendingAAAA = opts_.ipv6;
  std::string urls;
  for (auto& u : opts_.dohUrls) urls += (urls.empty() ? "" : ", ") + redactUrl(u);
  addNote(q, "send", urls, fmt::format("DoH \xC2\xB7 {}", opts_.ipv6 ? "A+AAAA" : "A"));
  q.label = urls;
  std::string name = q.name;
  uint64_t serial = q.serial;
  bool ipv6 = opts_.ipv6;
  // A completion may end the query before the loop is through: go by name and serial.
  for (uint64_t i = 0; i < opts_.dohUrls.size(); ++i) {
    postDoh(name, serial, i, 1);
    if (ipv6) postDoh(name, serial, i, 28);
  }
}

void DnsResolver::postDoh(const std::string& name, uint64_t serial, uint64_t i, uint16_t type) {
  if (!dohClient_ || !opts_.dohDialer) return;
  uint8_t msg[1232];
  size_t n = buildDnsQuery(MutableByteSpan(msg, sizeof msg), 0, name, type);
  if (n == 0) return onDohReply(name, serial, i, type, false, {}, "bad query");
  auto body = std::make_shared<std::vector<uint8_t>>();
  HttpClient::Options o = dohOptions(opts_.dohTimeoutMs);
  dohClient_->post(
      *opts_.dohDialer, opts_.dohUrls[i], kDnsMessage, std::span<const uint8_t>(msg, n),
      [body](std::span<const uint8_t> chunk) { body->insert(body->end(), chunk.begin(), chunk.end()); },
      [this, name, serial, i, type, body](Result<HttpClient::Response> r) {
        onDohDone(name, serial, i, type, *body, r);
      },
      o);
}

void DnsResolver::onDohDone(const std::string& name, uint64_t serial, uint64_t i, uint16_t type,
                            const std::vector<uint8_t>& body, const Result<HttpClientResponse>& r) {
  std::string url = i < opts_.dohUrls.size() ? redactUrl(opts_.dohUrls[i]) : std::string();
  bool ok = r.hasValue() && r->status >= 200 && r->status <= 299;
  std::string label;
  if (r.hasValue()) {
    if (!ok) logDebug("[doh] {} returned HTTP {} ({})", name, r->status, url);
    label = fmt::format("HTTP {}", r->status);
  } else {
    if (r.error() == Error::BodyTooLarge) warnOversizedAnswer(url);
    logDebug("[doh] {} request failed: {} ({})", name, errorName(r.error()), url);
    label = std::string(errorName(r.error()));
  }
  onDohReply(name, serial, i, type, ok, body, label);
}

void DnsResolver::onDohReply(const std::string& name, uint64_t serial, uint64_t i, uint16_t type, bool ok,
                             const std::vector<uint8_t>& body, const std::string& label) {
  Query* q = findQuery(name);
  if (!q || q->serial != serial) return;
  bool open = type == 1 ? q->pendingA : q->pendingAAAA;
  DnsResponse resp;
  bool valid = ok && parseDnsResponse(ByteSpan(body.data(), body.size()), resp) && resp.questionName == q->name;
  std::string who = i < opts_.dohUrls.size() ? redactUrl(opts_.dohUrls[i]) : std::string();
  addNote(*q, open ? "reply" : "late", who,
          valid ? label + " \xC2\xB7 " + replySummary(resp, type)
                : fmt::format("{} \xC2\xB7 {}", label, type == 1 ? "A" : "AAAA"));
  if (!open) return;
  bool settled = false;
  if (valid) {
    size_t kept = 0;
    bool first = q->answers.empty();
    for (auto& a : resp.addresses) {
      if (a.ipv6 && !opts_.ipv6) continue;
      q->ttl = std::min(q->ttl, a.ttl);
      q->answers.push_back(Answer{a.address, a.ipv6});
      ++kept;
    }
    if (kept > 0) {
      q->rcode = std::max(q->rcode, 0);
      if (first) q->label = who;
      (type == 1 ? q->pendingA : q->pendingAAAA) = false;
      settled = true;
    } else {
      q->rcode = std::max<int32_t>(q->rcode, resp.rcode);
    }
  }
  if (!settled) (type == 1 ? q->doneA : q->doneAAAA) |= uint64_t(1) << i;
  retireIds(*q);
  if (!q->pendingA && !q->pendingAAAA) endDecision(*q);
}

void DnsResolver::forwardQuery(ByteSpan query, RawReply done) {
  // A flood of raw queries must not become a flood of connections.
  if (!dohClient_ || !opts_.dohDialer || query.size() < 12 || opts_.dohUrls.empty() ||
      forwardsInFlight_ >= kDnsMaxPending)
    return done({});
  ++forwardsInFlight_;
  struct Forward {
    RawReply done;
    uint8_t id[2];
    size_t failed = 0;
    size_t total = 0;
  };
  auto f = std::make_shared<Forward>();
  f->done = std::move(done);
  f->id[0] = query[0];
  f->id[1] = query[1];
  f->total = opts_.dohUrls.size();
  std::vector<uint8_t> msg(query.begin(), query.end());
  msg[0] = msg[1] = 0;  // DoH asks with id 0; the client gets its own id back
  HttpClient::Options o = dohOptions(opts_.dohTimeoutMs);
  for (auto& url : opts_.dohUrls) {
    auto body = std::make_shared<std::vector<uint8_t>>();
    dohClient_->post(
        *opts_.dohDialer, url, kDnsMessage, msg,
        [body](std::span<const uint8_t> chunk) { body->insert(body->end(), chunk.begin(), chunk.end()); },
        [this, f, body, url](Result<HttpClient::Response> r) {
          if (!r && r.error() == Error::BodyTooLarge) warnOversizedAnswer(redactUrl(url));
          if (!f->done) return;
          bool ok = r.hasValue() && r->status >= 200 && r->status <= 299 && body->size() >= 12 &&
                    ((*body)[2] & 0x80);
          if (ok) {
            (*body)[0] = f->id[0];
            (*body)[1] = f->id[1];
            auto cb = std::move(f->done);
            f->done = nullptr;
            --forwardsInFlight_;
            cb(std::move(*body));
          } else if (++f->failed == f->total) {
            auto cb = std::move(f->done);
            f->done = nullptr;
            --forwardsInFlight_;
            cb({});
          }
        },
        o);
  }
}

void DnsResolver::prewarm() {
  if (!dohClient_ || stopped_ || !opts_.dohDialer) return;
  for (auto& url : opts_.dohUrls) {
    std::string host = hostOfUrl(url);
    if (host.empty()) host = kPrewarmFallbackHost;
    uint8_t msg[1232];
    size_t n = buildDnsQuery(MutableByteSpan(msg, sizeof msg), 0, host, 1);
    if (n == 0) continue;
    HttpClient::Options o = dohOptions(opts_.dohTimeoutMs);
    uint64_t start = monotonicMs();
    dohClient_->post(
        *opts_.dohDialer, url, kDnsMessage, std::span<const uint8_t>(msg, n), {},
        [this, url, start](Result<HttpClient::Response> r) { onPrewarmDone(url, start, r); }, o);
  }
}

void DnsResolver::onPrewarmDone(const std::string& url, uint64_t start, const Result<HttpClientResponse>& r) {
  const std::string& g = opts_.group;
  if (r.hasValue())
    logDebug("[doh] prewarmed {}{}{} in {}ms (HTTP {})", g, g.empty() ? "" : ": ", redactUrl(url),
             monotonicMs() - start, r->status);
  else
    logDebug("[doh] prewarm {}{}{} failed: {}", g, g.empty() ? "" : ": ", redactUrl(url), errorName(r.error()));
}

}  // namespace quor
