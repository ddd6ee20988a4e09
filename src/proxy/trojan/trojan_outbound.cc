#include "proxy/trojan/trojan_outbound.h"

#include "core/log.h"
#include "core/socks_addr.h"
#include "proxy/trojan/trojan_codec.h"
#include "proxy/trojan/trojan_stream.h"

namespace quor {

TrojanOutbound::TrojanOutbound(Dialer* dialer, Endpoint server, std::string_view password, std::string name)
    : dialer_(dialer), server_(std::move(server)), token_(trojanToken(password)), name_(std::move(name)) {}

void TrojanOutbound::dial(const Endpoint& target, Completion done) {
  if (!isCarriableTarget(target)) {
    logDebug("[trojan] '{}' refused a target whose host name cannot be carried", name_);
    done(Error::Proto);
    return;
  }
  dialer_->dial(server_, [token = token_, target, done = std::move(done)](Result<StreamPtr> r) mutable {
    if (!r) {
      done(r.error());
      return;
    }
    logDebug("[trojan] {} outbound ready", target.toString());
    done(StreamPtr(std::make_unique<TrojanStream>(r.take(), token, target, TrojanStream::kConnect)));
  });
}

}  // namespace quor
