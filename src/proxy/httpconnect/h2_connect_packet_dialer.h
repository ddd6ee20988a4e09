// UDP for an h2-connect outbound: every destination gets one extended
// CONNECT stream with the protocol "connect-udp" on the outbound's shared
// HTTP/2 connections, and its datagrams travel as DATAGRAM capsules
// (context id 0). A TunnelDatagram keeps the streams; this class opens them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/dialer.h"
#include "proxy/tunnel_datagram.h"

namespace quor {

class H2ConnectOutbound;

// Capsule lengths beyond one full UDP payload plus context id and slack are
// a broken stream.
constexpr uint64_t kMaxDatagramCapsuleLength = 65552;

void encodeDatagramCapsule(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// Emits the payload of every complete DATAGRAM capsule with context id 0 at
// the front of in (other types and context ids are skipped) and removes what
// it used; false when the stream is malformed.
bool decodeDatagramCapsules(std::vector<uint8_t>& in, const std::function<void(std::span<const uint8_t>)>& emit);

class H2ConnectPacketDialer final : public PacketDialer {
 public:
  static constexpr std::string_view kPathTemplate = "/.well-known/masque/udp/{target_host}/{target_port}/";

  H2ConnectPacketDialer(EventLoop& loop, H2ConnectOutbound& outbound);

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return false; }

  // Opens the tunnel stream of one destination; Closed at once when the
  // outbound is gone.
  static void openTunnel(H2ConnectOutbound* outbound, const std::weak_ptr<bool>& alive, const Endpoint& dest,
                         TunnelDatagram::DialDone done);

 private:
  EventLoop& loop_;
  H2ConnectOutbound& outbound_;
};

}  // namespace quor
