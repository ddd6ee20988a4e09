#include "proxy/trojan/trojan_packet_dialer.h"

#include "core/log.h"
#include "core/socks_addr.h"
#include "proxy/trojan/trojan_codec.h"
#include "proxy/trojan/trojan_stream.h"

namespace quor {

void TrojanPacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<TrojanDatagram>(loop_, dialer_, server_, token_)));
}

TrojanDatagram::TrojanDatagram(EventLoop& loop, Dialer* dialer, Endpoint server, std::string token)
    : StreamCarriedDatagram(loop, dialer, std::move(server), "trojan-udp", kMaxFrameHeader), token_(std::move(token)) {}

bool TrojanDatagram::refuses(size_t len, const Endpoint& target) {
  if (len >= 65536) {
    logDebug("[trojan-udp] datagram {} bytes exceeds frame limit, discarding", len);
    return true;
  }
  if (!isCarriableTarget(target)) {
    logDebug("[trojan-udp] discarding datagram to a host name that cannot be carried");
    return true;
  }
  return false;
}

StreamPtr TrojanDatagram::openTunnel(StreamPtr conn, const Endpoint& first) {
  return std::make_unique<TrojanStream>(std::move(conn), token_, first, TrojanStream::kUdp);
}

void TrojanDatagram::writeFrame(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  writeTrojanUdpFrame(target, payload, out);
}

int64_t TrojanDatagram::readFrame(std::span<const uint8_t> in, Endpoint& from, std::span<const uint8_t>& payload) {
  return readTrojanUdpFrame(in, from, payload);
}

}  // namespace quor
