// UDP through a VLESS server: XUDP (one mux-command connection per UDP
// session carrying every destination) or, with packet encoding "none", one
// UDP-command connection per destination through a TunnelDatagram.
#pragma once

#include <string>

#include "core/dialer.h"
#include "proxy/vless/vless_codec.h"

namespace quor {

class VlessPacketDialer final : public PacketDialer {
 public:
  VlessPacketDialer(EventLoop& loop, Dialer* dialer, Endpoint server, const VlessUuid& uuid, std::string flow,
                    bool xudp)
      : loop_(loop), dialer_(dialer), server_(std::move(server)), uuid_(uuid), flow_(std::move(flow)), xudp_(xudp) {}

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return false; }

 private:
  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  VlessUuid uuid_;
  std::string flow_;
  bool xudp_;
};

}  // namespace quor
