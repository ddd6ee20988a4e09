#include "proxy/httpconnect/h2_connect_packet_dialer.h"

#include "core/quic_varint.h"
#include "proxy/httpconnect/h2_connect_outbound.h"
#include "transport/http/masque_codec.h"

namespace quor {

void encodeDatagramCapsule(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  masque::appendDatagramCapsule(out, payload);
}

bool decodeDatagramCapsules(std::vector<uint8_t>& in, const std::function<void(std::span<const uint8_t>)>& emit) {
  ByteReader r(in.data(), in.size());
  bool ok = true;
  while (!r.empty()) {
    ByteReader afterType, value;
    uint64_t type = 0, length = 0;
    if (!r.readQuicVarint(type, afterType) || !afterType.readQuicVarint(length, value)) break;
    if (length > kMaxDatagramCapsuleLength) {
      ok = false;
      break;
    }
    if (value.size < length) break;
    const ByteReader capsule(value.data, static_cast<size_t>(length));
    r = ByteReader(value.data + length, value.size - static_cast<size_t>(length));
    if (type != masque::kCapsuleDatagram) continue;
    uint64_t contextId = 0;
    ByteReader payload;
    if (!capsule.readQuicVarint(contextId, payload)) {
      ok = false;
      break;
    }
    if (contextId == 0) emit(payload.span());
  }
  if (ok) in.erase(in.begin(), in.begin() + (r.data - in.data()));
  return ok;
}

H2ConnectPacketDialer::H2ConnectPacketDialer(EventLoop& loop, H2ConnectOutbound& outbound)
    : loop_(loop), outbound_(outbound) {}

void H2ConnectPacketDialer::dial(const Endpoint&, Completion done) {
  H2ConnectOutbound* outbound = &outbound_;
  std::weak_ptr<bool> alive = outbound_.aliveToken();
  TunnelDatagram::Codec codec{encodeDatagramCapsule, decodeDatagramCapsules};
  done(DatagramPtr(std::make_unique<TunnelDatagram>(
      loop_,
      [outbound, alive](const Endpoint& dest, TunnelDatagram::DialDone d) {
        openTunnel(outbound, alive, dest, std::move(d));
      },
      0, std::move(codec))));
}

void H2ConnectPacketDialer::openTunnel(H2ConnectOutbound* outbound, const std::weak_ptr<bool>& alive,
                                       const Endpoint& dest, TunnelDatagram::DialDone done) {
  auto exists = [alive] {
    auto a = alive.lock();
    return a && *a;
  };
  if (!exists()) {
    done(Error::Closed);
    return;
  }
  outbound->acquire(
      [outbound, alive, exists, dest, done = std::move(done)](Result<std::shared_ptr<H2Session>> r) mutable {
        // A failure still reaches the datagram after the outbound went, so
        // the destination is not left waiting for good.
        if (!r) {
          done(r.error());
          return;
        }
        if (!exists()) {
          done(Error::Closed);
          return;
        }
        HttpRequest req;
        req.method = "CONNECT";
        req.protocol = "connect-udp";
        req.scheme = "https";
        req.authority = httpAuthority(outbound->server());
        const std::string host = !dest.host.empty() ? dest.host : dest.ip;
        req.path = masque::expandUdpTemplate(kPathTemplate, host, dest.port);
        req.headers = outbound->h2Headers(dest);
        req.headers.add("capsule-protocol", "?1");
        req.hasBody = true;
        outbound->openRequest(r.value(), req, "udp " + dest.toString(),
                              [done = std::move(done)](Result<std::unique_ptr<H2Stream>> s) mutable {
                                if (!s) {
                                  done(s.error());
                                  return;
                                }
                                done(TunnelDatagram::TunnelStream{StreamPtr(s.take()), {}});
                              });
      },
      true);
}

}  // namespace quor
