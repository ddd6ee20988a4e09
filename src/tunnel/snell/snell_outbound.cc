#include "tunnel/snell/snell_outbound.h"

#include "core/answer_deadline_stream.h"
#include "core/log.h"
#include "tunnel/snell/snell_obfs_stream.h"
#include "tunnel/snell/snell_pool.h"
#include "tunnel/snell/snell_stream.h"

namespace quor {

SnellOutbound::SnellOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, SnellConfig cfg, std::string name)
    : loop_(loop),
      dialer_(dialer), server_(std::move(server)), cfg_(std::move(cfg)), name_(std::move(name)) {
  if (cfg_.reuse) pool_ = std::make_shared<SnellPool>(loop);
}

SnellOutbound::~SnellOutbound() = default;

// The completion keeps its own copies: a reload may retire this outbound
// before the dial ends.
void SnellOutbound::dial(const Endpoint& target, Completion done) {
  // The server's reply to the request comes before any payload; one that
  // never comes must not leave the client waiting.
  done = [loop = &loop_, tag = "[snell] '" + name_ + "'", done = std::move(done)](Result<StreamPtr> r) mutable {
    if (!r) return done(r.error());
    done(StreamPtr(std::make_unique<AnswerDeadlineStream>(*loop, r.take(), std::move(tag))));
  };
  if (pool_) {
    if (auto conn = pool_->take()) {
      logDebug("[snell] {} reusing pooled connection ({} left in pool)", target.toString(), pool_->size());
      auto st = std::make_unique<SnellStream>(std::move(conn), cfg_.userkey, target, pool_);
      st->setName(name_);
      done(StreamPtr(std::move(st)));
      return;
    }
  }
  const uint64_t generation = pool_ ? pool_->generation() : 0;
  std::weak_ptr<SnellPool> weak = pool_;
  dialer_->dial(server_, [cfg = cfg_, name = name_, weak, generation, target,
                          done = std::move(done)](Result<StreamPtr> r) mutable {
    if (!r) {
      done(r.error());
      return;
    }
    logDebug("[snell] {} outbound ready{}", target.toString(), cfg.obfs ? " (obfs=http)" : "");
    auto conn = std::make_unique<SnellConn>();
    conn->stream = snell::wrapObfs(r.take(), cfg);
    conn->writer = snell::makeWriter(cfg);
    conn->reader = snell::makeReader(cfg);
    conn->generation = generation;
    auto st = std::make_unique<SnellStream>(std::move(conn), cfg.userkey, target, weak);
    st->setName(name);
    done(StreamPtr(std::move(st)));
  });
}

void SnellOutbound::dropSessions() {
  if (pool_) pool_->clear();
}

void SnellOutbound::retire() {
  if (pool_) pool_->retire();
}

}  // namespace quor
