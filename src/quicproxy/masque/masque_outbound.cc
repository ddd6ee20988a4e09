#include "quicproxy/masque/masque_outbound.h"

#include "quicproxy/masque/masque_datagram.h"
#include "transport/quic/h3_stream.h"

namespace quor {

std::string connectAuthority(const Endpoint& target) {
  const std::string port = std::to_string(target.port);
  if (!target.host.empty()) return target.host + ":" + port;
  if (target.ipv6) return "[" + target.ip + "]:" + port;
  return target.ip + ":" + port;
}

void MasquePacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<MasqueDatagram>(client_)));
}

bool MasquePacketDialer::suitsQuic() const {
  const auto& under = client_->options().underlying;
  return under ? under->suitsQuic() : true;
}

MasqueOutbound::MasqueOutbound(std::shared_ptr<MasqueClient> client, std::string name)
    : client_(std::move(client)), name_(std::move(name)) {
  if (client_->options().udp) packetDialer_ = std::make_unique<MasquePacketDialer>(client_);
}

void MasqueOutbound::dial(const Endpoint& target, Completion done) {
  HttpRequest req;
  req.method = "CONNECT";
  req.scheme = "https";
  req.authority = connectAuthority(target);
  req.path = "/";
  req.hasBody = true;
  client_->openTunnel(std::move(req), [done = std::move(done)](Result<std::unique_ptr<H3Stream>> r) mutable {
    if (!r) {
      done(r.error());
      return;
    }
    done(StreamPtr(r.take()));
  });
}

}  // namespace quor
