#include "proxy/vless/vless_outbound.h"

#include "core/log.h"
#include "proxy/vless/vision_stream.h"
#include "proxy/vless/vless_stream.h"
#include "transport/tls/tls_stream.h"

namespace quor {

VlessOutbound::VlessOutbound(Dialer* dialer, Endpoint server, const VlessUuid& uuid, std::string flow,
                             std::string name)
    : dialer_(dialer), server_(std::move(server)), uuid_(uuid), flow_(std::move(flow)), name_(std::move(name)) {}

void VlessOutbound::dial(const Endpoint& target, Completion done) {
  std::vector<uint8_t> probe;
  if (!buildVlessRequest(uuid_, target, flow_, vless::kTcp, probe)) {
    logDebug("[vless] '{}' refused a target that cannot be encoded", name_);
    done(Error::Proto);
    return;
  }
  // Holds nothing of the outbound: the dial may finish after it is gone.
  const bool vision = flow_.find("vision") != std::string::npos;
  dialer_->dial(server_, [header = std::move(probe), target, vision, uuid = uuid_, name = name_,
                          done = std::move(done)](Result<StreamPtr> r) mutable {
    if (!r) {
      done(r.error());
      return;
    }
    StreamPtr dialed = r.take();
    std::shared_ptr<SpliceControl> splice;
    // Only straight over TLS can "direct" put the inner records on the raw
    // socket; over anything else the outer layers keep carrying them.
    if (vision) {
      if (auto* tls = dynamic_cast<TlsStream*>(dialed.get())) {
        splice = std::make_shared<SpliceControl>();
        tls->setSpliceControl(splice);
      }
    }
    // No wait for the server's answer is bounded: a server may send its
    // response header only with the target's first bytes (v2ray does), so a
    // slow target and a silent server look the same.
    auto vl = std::make_unique<VlessStream>(std::move(dialed), std::move(header));
    vl->setName(name);
    if (!vision) {
      logDebug("[vless] {} outbound ready", target.toString());
      done(StreamPtr(std::move(vl)));
      return;
    }
    logDebug("[vless] {} outbound ready (xtls-rprx-vision{})", target.toString(), splice ? "+splice" : "");
    auto vs = std::make_unique<VisionStream>(std::move(vl), uuid, std::move(splice));
    vs->setName(std::move(name));
    done(StreamPtr(std::move(vs)));
  });
}

}  // namespace quor
