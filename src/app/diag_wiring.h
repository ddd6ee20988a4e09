// The shell's side of diagnostics runs: checks a request, follows group
// selections to the node that would carry the traffic, builds a private,
// traced copy of that node's outbound, writes the prelude and starts the
// run. One run is current; replaced runs are parked and freed later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/control_facade_impl.h"
#include "core/dialer.h"
#include "core/event_loop.h"
#include "core/resolver.h"
#include "diag/diag_context.h"
#include "diag/diag_runner.h"
#include "outbound/factory/dial_trace.h"
#include "outbound/factory/outbound_factory.h"
#include "outbound/factory/proxy_slot.h"

namespace quor::app {

class DiagStarter {
 public:
  struct Refs {
    EventLoop* loop = nullptr;
    Resolver* resolver = nullptr;  // name resolution of runs
    const OutboundFactory* factory = nullptr;
    DialTrace* trace = nullptr;  // the factory's diagnostics switch
    AppControlFacade* facade = nullptr;  // running outbounds and config
  };
  static constexpr uint64_t kMaxBytes = 209715200;
  static constexpr uint32_t kMaxConcurrency = 8;
  static constexpr uint32_t kMaxDurationMs = 60000;
  static constexpr int kMaxHops = 16;
  static constexpr uint32_t kParkMs = 30000;

  explicit DiagStarter(Refs refs) : refs_(refs) {}
  ~DiagStarter();
  DiagStarter(const DiagStarter&) = delete;
  DiagStarter& operator=(const DiagStarter&) = delete;

  control::ControlFacade::DiagStart start(const diag::Request& request, diag::LineSink onLine, diag::DoneSink onDone,
                                          std::string& runId, std::string& error);
  bool cancel(const std::string& runId);

 private:
  struct Session {
    std::string runId;
    std::shared_ptr<diag::Context> context;
    std::unique_ptr<ProxySlot> slot;
    std::shared_ptr<diag::Runner> runner;
    uint64_t parkedAtMs = 0;
  };
  void park(std::unique_ptr<Session> s);
  void sweep();
  diag::Runner::Options runOptions() const;

  Refs refs_;
  uint64_t counter_ = 0;
  std::unique_ptr<Session> current_;
  std::vector<std::unique_ptr<Session>> parked_;
  uint64_t sweepTimer_ = 0;
};

// A TLS dialer with default settings over inner, or null without a context.
std::unique_ptr<Dialer> makeDiagTlsDialer(EventLoop& loop, Dialer& inner);

}  // namespace quor::app
