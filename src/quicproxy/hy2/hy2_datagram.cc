#include "quicproxy/hy2/hy2_datagram.h"

#include <cstring>

#include "core/config_diagnostics.h"
#include "core/log.h"
#include "quicproxy/hy2/hy2_client.h"

namespace quor {

Hy2Datagram::Hy2Datagram(std::shared_ptr<Hy2Client> client) : client_(std::move(client)) {
  id_ = client_->addUdpSession(this);
}

Hy2Datagram::~Hy2Datagram() {
  *alive_ = false;
  client_->removeUdpSession(id_);
}

void Hy2Datagram::sendNow(std::vector<std::vector<uint8_t>>& messages) {
  auto conn = client_->activeConnection();
  if (!conn) return;
  if (!client_->serverUdp()) {
    if (!refusedLogged_) {
      refusedLogged_ = true;
      if (!ConfigDiagnostics::current()) logDebug("{} server UDP not enabled, discarding UDP datagram", client_->tag());
    }
    return;
  }
  for (auto& m : messages) conn->sendDatagram(m);
}

IoResult Hy2Datagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  auto messages = hy2::fragmentUdp(id_, hy2::endpointText(target),
                                   std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
  if (messages.empty()) return IoResult::ok(len);
  if (client_->activeConnection()) {
    sendNow(messages);
    return IoResult::ok(len);
  }
  for (auto& m : messages) {
    if (sendQueue_.size() < kSendQueue) sendQueue_.push_back(std::move(m));
  }
  if (!waiting_) {
    waiting_ = true;
    std::weak_ptr<bool> alive = alive_;
    client_->acquireSession([this, alive](Result<std::shared_ptr<H3Session>> r) {
      if (!alive.lock()) return;
      waiting_ = false;
      auto queued = std::move(sendQueue_);
      sendQueue_.clear();
      if (r) sendNow(queued);
    });
  }
  return IoResult::ok(len);
}

void Hy2Datagram::onMessage(const hy2::UdpMessage& m) {
  std::vector<uint8_t> packet;
  if (!reassembler_.feed(m, packet)) return;
  Endpoint source;
  if (!hy2::parseAddressText(m.address, source)) return;
  if (received_.size() >= kReceiveQueue) received_.pop_front();
  received_.emplace_back(std::move(source), std::move(packet));
  if (ready_) ready_(Event::Readable);
}

IoResult Hy2Datagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  if (received_.empty()) return IoResult::fail(Error::Again);
  auto& [source, packet] = received_.front();
  size_t n = std::min(len, packet.size());
  if (n) std::memcpy(buf, packet.data(), n);
  sender = std::move(source);
  received_.pop_front();
  return IoResult::ok(n);
}

void Hy2Client::onDatagram(std::span<const uint8_t> payload) {
  hy2::UdpMessage m;
  if (!hy2::parseUdpMessage(payload, m)) return;
  auto it = udpSessions_.find(m.sessionId);
  if (it == udpSessions_.end()) return;
  it->second->onMessage(m);
}

}  // namespace quor
