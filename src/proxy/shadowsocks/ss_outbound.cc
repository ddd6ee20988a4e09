#include "proxy/shadowsocks/ss_outbound.h"

#include "core/log.h"
#include "core/socks_addr.h"
#include "proxy/shadowsocks/ss_stream.h"

namespace quor {

// The completion keeps its own copies: a reload may retire this outbound
// before the dial ends.
void SsOutbound::dial(const Endpoint& target, Completion done) {
  if (!isCarriableTarget(target)) {
    logDebug("[ss] '{}' refused a target whose host name cannot be carried", name_);
    done(Error::Proto);
    return;
  }
  dialer_->dial(server_, [method = method_, key = masterKey_, target, name = name_, done = std::move(done)](
                             Result<StreamPtr> r) mutable {
    if (!r) {
      done(r.error());
      return;
    }
    logDebug("[ss] {} outbound ready ({})", target.toString(), method.name);
    auto ss = std::make_unique<SsStream>(r.take(), std::move(method), std::move(key), target);
    ss->setName(std::move(name));
    done(StreamPtr(std::move(ss)));
  });
}

}  // namespace quor
