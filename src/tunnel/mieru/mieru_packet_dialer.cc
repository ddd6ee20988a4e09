#include "tunnel/mieru/mieru_packet_dialer.h"

#include "core/log.h"
#include "tunnel/mieru/mieru_codec.h"
#include "tunnel/mieru/mieru_stream.h"

namespace quor {

void MieruPacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<MieruDatagram>(loop_, s_)));
}

MieruDatagram::MieruDatagram(EventLoop& loop, MieruUdpSettings s)
    : StreamCarriedDatagram(loop, s.dialer, s.server, "mieru-udp", kFrameAllowance), s_(std::move(s)) {}

bool MieruDatagram::refuses(size_t len, const Endpoint&) {
  if (len + kFrameAllowance <= 65535) return false;
  logDebug("[mieru-udp] datagram {} bytes exceeds frame limit, discarding", len);
  return true;
}

// The session's request names the destination of the datagram that opened
// it; its destructor sends CloseRequest.
StreamPtr MieruDatagram::openTunnel(StreamPtr conn, const Endpoint& first) {
  return std::make_unique<MieruStream>(std::move(conn), s_.username, s_.hashedPassword, first,
                                       MieruStream::kUdpAssociate, s_.pattern, &loop_);
}

void MieruDatagram::writeFrame(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  mieru::writeUdpFrame(out, target, payload);
}

int64_t MieruDatagram::readFrame(std::span<const uint8_t> in, Endpoint& from, std::span<const uint8_t>& payload) {
  return mieru::parseUdpFrame(in, from, payload);
}

}  // namespace quor
