// The egress probe: one GET through a chosen policy to an exit-address
// service, read in any of the usual reply shapes, with the country filled in
// from the local GeoIP database when the service names none.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/control_facade_impl.h"
#include "core/ascii.h"
#include "core/ip_addr.h"
#include "core/monotonic_clock.h"
#include "outbound/dialer_adapters.h"
#include "transport/http/http_client.h"
#include "transport/tls/tls_dialer.h"

namespace quor::app {

namespace {

constexpr uint32_t kEgressMaxTimeoutMs = 30000;
constexpr uint32_t kEgressDefaultTimeoutMs = 10000;
constexpr size_t kMaxEgressBody = 16384;
// A CDN's plain-text trace page: key=value lines with "ip" and "loc".
constexpr const char* kDefaultEgressUrl = "https://www.cloudflare.com/cdn-cgi/trace";

std::string trimView(std::string_view s) { return std::string(trimAsciiSpace(s)); }

bool isIpLiteral(std::string_view s) {
  uint8_t a[16];
  bool v6 = false;
  return !s.empty() && parseIp(s, a, v6);
}

bool isCountryCode(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return s.size() == 2 && letter(s[0]) && letter(s[1]);
}

std::string upperCaseString(std::string s) {
  for (char& c : s) c = asciiUpper(c);
  return s;
}

std::string jsonStringField(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool parseEgressReply(std::string_view body, std::string& ip, std::string& country) {
  ip.clear();
  country.clear();
  auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_object()) {
    for (const char* k : {"ip", "query", "origin", "ip_addr", "address"}) {
      std::string v = trimView(jsonStringField(doc, k));
      if (auto comma = v.find(','); comma != std::string::npos) v = trimView(std::string_view(v).substr(0, comma));
      if (isIpLiteral(v)) {
        ip = v;
        break;
      }
    }
    auto pickCountry = [&country](const nlohmann::json& o, std::initializer_list<const char*> keys) {
      for (const char* k : keys) {
        std::string v = trimView(jsonStringField(o, k));
        if (isCountryCode(v)) {
          country = upperCaseString(v);
          return;
        }
      }
    };
    pickCountry(doc, {"country_code", "countryCode", "country", "country_iso"});
    if (country.empty()) {
      auto loc = doc.find("location");
      if (loc != doc.end() && loc->is_object()) pickCountry(*loc, {"country_code", "countryCode", "country"});
    }
    return !ip.empty();
  }
  bool anyPair = false;
  size_t at = 0;
  while (at < body.size()) {
    size_t nl = body.find('\n', at);
    std::string_view raw = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string line = trimView(raw);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    anyPair = true;
    std::string key = line.substr(0, eq), value = trimView(std::string_view(line).substr(eq + 1));
    if (key == "ip" && isIpLiteral(value)) ip = value;
    if ((key == "loc" || key == "country") && isCountryCode(value)) country = upperCaseString(value);
  }
  // A service that answers with the address alone.
  if (!anyPair) {
    std::string whole = trimView(body);
    if (isIpLiteral(whole)) ip = whole;
  }
  return !ip.empty();
}

bool AppControlFacade::probeEgress(std::string_view name, const std::string& url, uint32_t timeoutMs,
                                std::function<void(EgressResult)> done) {
  Outbound* o = findOutbound(name);
  HttpClient* http = o ? ensureHttpClient() : nullptr;
  if (!http) return false;
  std::string target = url.empty() ? kDefaultEgressUrl : url;
  // Dials the chosen policy itself (not its traced path), per probe.
  auto egress = std::make_shared<OutboundDialer>(o);
  std::shared_ptr<Dialer> dialer = egress;
  if (target.size() > 7 && target.rfind("https://", 0) == 0) {
    std::shared_ptr<TlsDialer> tls = TlsDialer::overTrustStore(*loop, *egress);
    if (!tls) return false;
    // The TLS dialer dials through the egress dialer, so both live as long as the request.
    dialer = std::shared_ptr<Dialer>(tls.get(), [tls, egress](Dialer*) {});
  }
  auto body = std::make_shared<std::string>();
  HttpClient::Options opt;
  opt.timeoutMs = timeoutMs == 0 ? kEgressDefaultTimeoutMs : std::min(timeoutMs, kEgressMaxTimeoutMs);
  uint64_t start = monotonicMs();
  http->get(
      *dialer, target,
      [body](std::span<const uint8_t> chunk) {
        size_t room = kMaxEgressBody - std::min(body->size(), kMaxEgressBody);
        body->append(reinterpret_cast<const char*>(chunk.data()), std::min(room, chunk.size()));
      },
      [this, dialer, body, start, done = std::move(done)](Result<HttpClient::Response> r) {
        EgressResult e;
        uint64_t ms = monotonicMs() - start;
        e.ms = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
        if (!r.hasValue()) {
          e.error = std::string(errorName(r.error()));
        } else {
          e.status = static_cast<uint32_t>(r.value().status);
          e.body = *body;
          if (e.status < 200 || e.status > 299) {
            e.error = "HTTP " + std::to_string(e.status);
          } else if (!parseEgressReply(e.body, e.ip, e.country)) {
            e.error = "no IP address found in the response";
          } else {
            if (!e.country.empty()) {
              e.countrySource = "api";
            } else if (GeoInfo g = lookupGeoIp(e.ip); !g.country.empty()) {
              e.country = g.country;
              e.countrySource = "geoip";
            }
            e.ok = true;
          }
        }
        if (done) done(std::move(e));
      },
      opt);
  return true;
}

}  // namespace quor::app
