#include "outbound/groups/latency_test.h"

#include <memory>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "outbound/dialer_adapters.h"
#include "outbound/groups/group_settings.h"
#include "transport/http/http_client.h"

namespace quor {

void testOutboundDelay(HttpClient& client, Outbound& outbound, std::string_view url, uint32_t timeoutMs, bool probe,
                       std::function<void(int32_t)> done) {
  auto dialer = std::make_shared<OutboundDialer>(&outbound);
  HttpClient::Options opts;
  opts.timeoutMs = timeoutMs ? timeoutMs : 5000;
  opts.probe = probe;
  opts.followRedirects = false;
  const uint64_t start = monotonicMs();
  client.get(
      *dialer, url.empty() ? std::string_view(kDefaultTestUrl) : url, {},
      [dialer, start, done = std::move(done)](Result<HttpClient::Response> r) {
        if (!r || r.value().status < 200 || r.value().status > 399) {
          done(-1);
          return;
        }
        uint64_t total = monotonicMs() - start;
        uint64_t ms = total;
        if (r.value().rttMs) {
          ms = *r.value().rttMs;
          logDebug("[latency] handshake {}ms + RTT {}ms (total {}ms)", r.value().connectMs, ms, total);
        }
        done(ms > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(ms));
      },
      opts);
}

}  // namespace quor
