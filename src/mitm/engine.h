// The one long-lived object of the MITM layer: the two TLS contexts (minted
// leaves towards clients, verified connections towards origins), the live
// sessions under a cap, the table of hosts whose clients refused our
// certificate, and the body-job pool the sessions share. Loop thread only.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/stream.h"
#include "mitm/body_jobs.h"
#include "mitm/capture.h"
#include "mitm/hooks.h"
#include "mitm/request_history.h"
#include "mitm/session.h"

struct qutls_ctx;
struct qutls_cert;

namespace quor::mitm {

class Engine {
 public:
  struct Options {
    bool autoSkipPinned = true;
    bool skipServerCertVerify = false;
    std::string upstreamCaPem;  // empty: the system roots
    uint64_t maxSessions = 512;
    uint64_t bodyBudgetBytes = 134217728;
    uint32_t idleTimeoutMs = Session::kIdleTimeoutMs;
    uint32_t handshakeTimeoutMs = Session::kHandshakeTimeoutMs;  // the client's
  };
  struct Ctx {
    explicit Ctx(qutls_ctx* c) : ctx(c) {}
    ~Ctx();
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    qutls_ctx* ctx;
  };
  struct SkippedHost {
    std::string host;
    std::string reason;
    int64_t remainMs = 0;
  };

  static constexpr size_t kMaxSkipped = 1024;
  static constexpr uint64_t kSkipMs = 3600000;

  Engine(EventLoop& loop, Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void configure(bool autoSkipPinned, bool skipServerCertVerify);
  // Takes ownership of `ca` (null allowed) and rebuilds the server context.
  bool installCa(qutls_cert* ca);
  bool admit(std::string_view host);
  // tls: decrypt HTTPS; false: take over plain HTTP.
  Session* accept(StreamPtr client, std::vector<uint8_t> firstBytes, std::string_view host, const Endpoint& target,
                  bool tls, Hooks hooks);

  bool isSkipped(std::string_view host);
  std::vector<SkippedHost> skippedHosts(size_t limit) const;
  void clearSkipped();
  void skipHost(std::string_view host, std::string reason, uint64_t durationMs);
  void onClientRejectedCert(const std::string& host, int32_t alert);

  size_t sessionCount() const { return sessions_.size(); }
  uint64_t maxSessions() const { return opts_.maxSessions; }
  bool hasContexts() const { return serverCtx_ && upstreamCtx_; }
  const qutls_cert* ca() const { return ca_; }
  bool skipServerCertVerify() const { return opts_.skipServerCertVerify; }
  BodyJobs& bodyJobs() { return jobs_; }
  Capture& capture() { return capture_; }
  RequestHistory& history() { return history_; }

  void stopAllSessions();

 private:
  struct SessionEntry {
    std::function<void()> onFinished;
    std::unique_ptr<Session> session;
    std::shared_ptr<Ctx> serverCtx;
    std::shared_ptr<Ctx> upstreamCtx;
    ~SessionEntry() { session.reset(); }
  };
  struct SkipRow {
    std::string reason;
    uint64_t expiresAtMs = 0;
    std::list<std::string>::iterator pos;
  };

  void rebuildUpstreamContext();
  void onSessionClosed(Session* session);

  EventLoop& loop_;
  Options opts_;
  BodyJobs jobs_;  // destroyed last: its worker is joined after the rest
  RequestHistory history_;
  Capture capture_;
  qutls_cert* ca_ = nullptr;
  std::shared_ptr<Ctx> serverCtx_;
  std::shared_ptr<Ctx> upstreamCtx_;
  std::map<Session*, std::unique_ptr<SessionEntry>> sessions_;
  bool capLogged_ = false;
  LogThrottle quietLines_{10000};  // repeated session lines
  std::unordered_map<std::string, SkipRow> skipped_;
  std::list<std::string> skipOrder_;  // newest first
};

}  // namespace quor::mitm
