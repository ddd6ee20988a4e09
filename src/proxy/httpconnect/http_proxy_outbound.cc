#include "proxy/httpconnect/http_proxy_outbound.h"

#include "core/dial_failure.h"
#include "core/log.h"
#include "core/socks_addr.h"
#include "proxy/httpconnect/http_connect_handshake.h"

namespace quor {

HttpProxyOutbound::HttpProxyOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, HttpProxyOptions options,
                                     std::string name)
    : loop_(loop),
      dialer_(dialer),
      server_(std::move(server)),
      options_(std::move(options)),
      name_(std::move(name)),
      handshakes_(loop, kHandshakeTimeoutMs,
                  [] { logDebug("[http-proxy] CONNECT handshake timeout ({} ms)", kHandshakeTimeoutMs); }) {}

void HttpProxyOutbound::dial(const Endpoint& target, Completion done) {
  // A name that could break the request line never reaches the proxy.
  if (!isCarriableTarget(target)) {
    logDebug("[http-proxy] '{}' CONNECT refused: target host name is not a valid host name", name_);
    done(Error::Proto);
    return;
  }
  std::shared_ptr<bool> alive = handshakes_.alive();
  dialer_->dial(server_, [this, alive, target, done = std::move(done)](Result<StreamPtr> r) mutable {
    if (!*alive) return;  // the stream, if any, closes with r
    onDialed(std::move(r), target, std::move(done));
  });
}

void HttpProxyOutbound::onDialed(Result<StreamPtr> r, const Endpoint& target, Completion done) {
  if (!r) {
    done(r.error());
    return;
  }
  StreamPtr stream = r.take();
  auto hs = std::make_unique<HttpConnectHandshake>(*stream, target, options_);
  auto report = [name = name_, target](Error e, StreamHandshake& h, bool) {
    auto& hc = static_cast<HttpConnectHandshake&>(h);
    setDialFailureReason(e, hc.message());
    if (hc.status() == 403 && target.port != 443) {
      logWarn("[http-proxy] '{}' CONNECT {} refused (403); many HTTP proxies only allow CONNECT to port 443", name,
              target.toString());
    } else if (hc.status() == 401 || hc.status() == 407) {
      logWarn("[http-proxy] '{}' {}", name, hc.message());
    } else {
      logDebug("[http-proxy] '{}' CONNECT {} failed: {}{}", name, target.toString(), errorName(e),
               hc.message().empty() ? std::string() : " (" + hc.message() + ")");
    }
  };
  handshakes_.start(std::move(stream), std::move(hs), std::move(done), std::move(report));
}

}  // namespace quor
