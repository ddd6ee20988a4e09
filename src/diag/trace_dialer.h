// A Dialer between two layers of an outbound built for a diagnostics run:
// it passes each dial through, times the step (TCP connect, a hop through an
// underlying proxy, or the TLS handshake) and reports it to the run.
#pragma once

#include <memory>
#include <string>

#include "core/dialer.h"
#include "core/resolver.h"
#include "diag/diag_context.h"

namespace quor::diag {

class TraceDialer final : public Dialer {
 public:
  enum Kind : uint32_t { kSocket = 0, kChain = 1, kTls = 2 };

  // inner is not owned; the resolver (may be null) serves the DNS step of kind 0.
  TraceDialer(Dialer& inner, std::shared_ptr<Context> context, uint32_t kind, std::string label,
              Resolver* resolver);
  ~TraceDialer() override { *alive_ = false; }
  void dial(const Endpoint& target, Completion done) override;

 private:
  void dialInner(const Endpoint& target, Completion done, uint64_t t0Us);

  Dialer& inner_;
  std::shared_ptr<Context> context_;
  uint32_t kind_;
  std::string label_;
  Resolver* resolver_;
  // A resolution still running when the dialer goes must not reach it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor::diag
