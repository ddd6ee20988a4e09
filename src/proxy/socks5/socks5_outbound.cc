#include "proxy/socks5/socks5_outbound.h"

#include "core/log.h"
#include "core/socks_addr.h"
#include "proxy/socks5/socks5_handshake.h"

namespace quor {

Socks5Outbound::Socks5Outbound(EventLoop& loop, Dialer* dialer, Endpoint server, Credentials credentials,
                               std::string name)
    : loop_(loop),
      dialer_(dialer),
      server_(std::move(server)),
      credentials_(std::move(credentials)),
      name_(std::move(name)),
      handshakes_(loop, kHandshakeTimeoutMs,
                  [] { logDebug("[socks5] handshake timeout ({} ms)", kHandshakeTimeoutMs); }) {}

void Socks5Outbound::dial(const Endpoint& target, Completion done) {
  if (!isCarriableTarget(target)) {
    logDebug("[socks5] '{}' refused a target whose host name cannot be carried", name_);
    done(Error::Proto);
    return;
  }
  std::shared_ptr<bool> alive = handshakes_.alive();
  dialer_->dial(server_, [this, alive, target, done = std::move(done)](Result<StreamPtr> r) mutable {
    if (!*alive) return;
    onDialed(std::move(r), target, std::move(done));
  });
}

void Socks5Outbound::onDialed(Result<StreamPtr> r, const Endpoint& target, Completion done) {
  if (!r) {
    done(r.error());
    return;
  }
  StreamPtr stream = r.take();
  auto hs = std::make_unique<Socks5Handshake>(*stream, target, Socks5Handshake::kConnect, credentials_);
  auto report = [target](Error e, StreamHandshake&, bool first) {
    if (first) {
      logDebug("[socks5] {} handshake failed: {}", target.toString(), errorName(e));
    } else {
      logDebug("[socks5] handshake failed: {}", errorName(e));
    }
  };
  handshakes_.start(std::move(stream), std::move(hs), std::move(done), std::move(report));
}

}  // namespace quor
