#include "proxy/vless/vless_packet_dialer.h"

#include "proxy/tunnel_datagram.h"
#include "proxy/vless/vision_stream.h"
#include "proxy/vless/vless_stream.h"
#include "proxy/vless/xudp_datagram.h"

namespace quor {

void VlessPacketDialer::dial(const Endpoint&, Completion done) {
  // The dial functions copy what they need; datagrams outlive nothing here
  // but the transport dialer, which the factory keeps beside this one.
  Dialer* dialer = dialer_;
  Endpoint server = server_;
  VlessUuid uuid = uuid_;
  if (xudp_) {
    std::string flow = flow_;
    auto tunnel = [dialer, server, uuid, flow](XudpDatagram::TunnelDone cb) {
      dialer->dial(server, [uuid, flow, cb = std::move(cb)](Result<StreamPtr> r) mutable {
        if (!r) {
          cb(r.error());
          return;
        }
        // The header announces the flow, so a Vision server expects frames:
        // Vision framing without the splice.
        StreamPtr s(makeVlessStream(r.take(), uuid, Endpoint{}, flow, vless::kMux));
        if (flow.find("vision") != std::string::npos) s = std::make_unique<VisionStream>(std::move(s), uuid, nullptr);
        cb(std::move(s));
      });
    };
    done(DatagramPtr(std::make_unique<XudpDatagram>(loop_, std::move(tunnel))));
    return;
  }
  auto perDest = [dialer, server, uuid](const Endpoint& dest, TunnelDatagram::DialDone cb) {
    std::vector<uint8_t> header;
    if (!buildVlessRequest(uuid, dest, {}, vless::kUdp, header)) {
      cb(Error::Proto);  // a name over 255 bytes: never dialed
      return;
    }
    dialer->dial(server, [header = std::move(header), cb = std::move(cb)](Result<StreamPtr> r) mutable {
      if (!r) {
        cb(r.error());
        return;
      }
      cb(TunnelDatagram::TunnelStream{StreamPtr(std::make_unique<VlessStream>(r.take(), std::move(header))), {}});
    });
  };
  done(DatagramPtr(std::make_unique<TunnelDatagram>(loop_, std::move(perDest), 0)));
}

}  // namespace quor
