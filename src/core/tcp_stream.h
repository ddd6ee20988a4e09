// The Stream over one connected, non-blocking TCP socket, which it owns.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>

#include "core/descriptor_reserve.h"
#include "core/stream.h"

namespace quor {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(Socket s) : sock_(s) {}
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  // Writes the pieces in order with one sendmsg (at most 64 of them); like
  // write, it may take fewer bytes than offered.
  IoResult writeGather(std::span<const std::span<const uint8_t>> pieces);
  Error shutdownWrite() override;
  Socket socket() const override { return sock_; }
  bool plainSocket() const override { return true; }
  // Null or an address family other than IPv4 and IPv6 leaves it unknown.
  void setKnownAddresses(const sockaddr* peer, const sockaddr* local);
  bool knownPeer(Endpoint& out) const override;
  bool knownLocal(Endpoint& out) const override;
  // Counts the connection against a listener's tally until it closes.
  void countAgainst(const AcceptTally& tally) {
    AcceptTally::enter(tally.id());
    tally_ = tally.id();
  }
  // An address in its wire form, port in network order; family 0 (unknown),
  // 4 or 6. Smaller than a sockaddr_in6: a stream lives as long as its
  // connection, idle ones included.
  struct KnownAddress {
    uint8_t ip[16];
    uint16_t port;
    uint8_t family;
  };

 private:
  IoResult sent(ssize_t n);

  Socket sock_;
  KnownAddress peer_{}, local_{};
  // A write met the peer's reset: the kernel tells it only once, and the
  // reads after it would end as if the peer had closed in order.
  bool resetSeen_ = false;
  // A number, not a pointer: 56 bytes make a 64-byte allocation, 64 an 80.
  AcceptTally::Id tally_ = AcceptTally::kNone;
};

}  // namespace quor
