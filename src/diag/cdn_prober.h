// Tests candidate CDN edge addresses of one [Proxy] entry: for each address
// a direct connection (TLS with the entry's server name when it uses TLS)
// and one GET of the entry's host and path, timed, with a verdict on
// whether the origin answered or the edge turned the request away. At most
// 10 requests at once. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/dialer.h"
#include "core/event_loop.h"
#include "transport/http/http_client.h"

namespace quor::diag {

struct CdnProbeResult {
  std::string ip;
  bool ok = false;      // the request reached the origin
  int32_t status = 0;   // 0: no response
  uint32_t totalMs = 0;
  uint32_t dialMs = 0;  // TCP (and TLS handshake); 0: never connected
  uint32_t rttMs = 0;
  std::string reason;   // "ok", "cdn-<code>", "timeout", "http", "dial"
};

// The edge's error code in a rejection page ("?" when only its page shape
// shows), or empty when the response came from the origin.
std::string cdnEdgeErrorCode(std::string_view body, std::string_view serverHeader);

class CdnProber {
 public:
  using Callback = std::function<void(std::vector<CdnProbeResult>)>;

  static constexpr size_t kMaxIps = 256;
  static constexpr size_t kMaxInFlight = 10;
  static constexpr size_t kMaxBody = 8192;

  // base: the dialer probes go out on (the shell's direct TCP dialer).
  CdnProber(EventLoop& loop, Dialer& base);
  ~CdnProber();
  CdnProber(const CdnProber&) = delete;
  CdnProber& operator=(const CdnProber&) = delete;

  // Empty when probing started (done runs later, once); else why not (done dropped).
  std::string probe(const OutboundCfg& entry, const std::vector<std::string>& ips, uint32_t timeoutMs, Callback done);

 private:
  struct Round;
  void pump(const std::shared_ptr<Round>& round);
  void probeOne(const std::shared_ptr<Round>& round, size_t index);

  EventLoop& loop_;
  Dialer& base_;
  std::unique_ptr<HttpClient> http_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor::diag
