#include "tunnel/fenk/fenk_outbound.h"

#include "core/log.h"
#include "tunnel/fenk/fenk_hello.h"
#include "tunnel/fenk/fenk_stream.h"

namespace quor {

namespace {

// Drives FenkStream::handshake for the handshake table.
class FenkHandshake final : public StreamHandshake {
 public:
  explicit FenkHandshake(FenkStream& s) : s_(s) {}
  Error step() override { return s_.handshake(); }
  uint32_t interest() const override { return s_.pending(); }

 private:
  FenkStream& s_;
};

}  // namespace

FenkOutbound::FenkOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, Config config, std::string name)
    : loop_(loop),
      dialer_(dialer),
      server_(std::move(server)),
      keys_(fenk::deriveCarrierKeys(config.psk, config.label)),
      user_(fenk::deriveUserKeys(keys_, config.user)),
      fastOpen_(config.fastOpen),
      hopPorts_(std::move(config.hopPorts)),
      name_(std::move(name)),
      handshakes_(loop, kHandshakeTimeoutMs, [this] {
        logWarn("[fenk] '{}' handshake timeout ({} ms): check psk, user and local clock", name_, kHandshakeTimeoutMs);
      }) {}

void FenkOutbound::dial(const Endpoint& target, Completion done) {
  fenk::Bytes probe;
  if (!fenk::encodeTarget(probe, target)) {
    done(Error::Proto);
    return;
  }
  Endpoint server = server_;
  if (!hopPorts_.empty()) server.port = hopPorts_[fenk::uniformBelow(fenk::systemRng(), uint32_t(hopPorts_.size()))];
  std::shared_ptr<bool> alive = handshakes_.alive();
  dialer_->dial(server, [this, alive, target, done = std::move(done)](Result<StreamPtr> r) mutable {
    if (!*alive) return;
    if (!r) {
      done(r.error());
      return;
    }
    start(target, r.take(), std::move(done));
  });
}

void FenkOutbound::start(const Endpoint& target, StreamPtr carrier, Completion done) {
  auto stream = std::make_unique<FenkStream>(std::move(carrier), keys_, user_, target, fastOpen_);
  auto hs = std::make_unique<FenkHandshake>(*stream);
  auto report = [this](Error e, StreamHandshake&, bool first) {
    if (!first) logDebug("[fenk] '{}' handshake failed: {}", name_, errorName(e));
  };
  handshakes_.start(std::move(stream), std::move(hs), std::move(done), std::move(report));
}

}  // namespace quor
