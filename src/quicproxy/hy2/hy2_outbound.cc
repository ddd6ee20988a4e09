#include "quicproxy/hy2/hy2_outbound.h"

#include "quicproxy/hy2/hy2_datagram.h"

namespace quor {

void Hy2PacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<Hy2Datagram>(client_)));
}

bool Hy2PacketDialer::suitsQuic() const {
  const auto& u = client_->config().underlying;
  return u ? u->suitsQuic() : true;
}

Hy2Outbound::Hy2Outbound(std::shared_ptr<Hy2Client> client, std::string name)
    : client_(std::move(client)), name_(std::move(name)) {
  if (client_->config().udp) packetDialer_ = std::make_unique<Hy2PacketDialer>(client_);
}

}  // namespace quor
