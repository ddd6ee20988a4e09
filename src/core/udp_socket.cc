#include "core/udp_socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/egress_binding.h"
#include "core/log.h"
#include "core/socket_setup.h"
#include "core/tcp_listener.h"
#include "core/udp_send_batch.h"

namespace quor {

std::unique_ptr<UdpSocket> UdpSocket::bind(std::string_view host, uint16_t port, uint16_t& boundPort) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!parseListenAddress(host, port, ss, len)) {
    logError("udp: listen address '{}' is not an IP address (write an IPv4 address, an IPv6 address in brackets, or "
             "localhost)",
             host);
    return nullptr;
  }
  Socket s = openSocket(ss.ss_family, SOCK_DGRAM);
  if (s == kInvalidSocket) return nullptr;
  // No SO_REUSEADDR: a UDP port stays exclusive to its first holder.
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    closeSocket(s);
    if (err == EADDRINUSE) {
      logError("UDP port {}:{} is already in use (another quor still running? or another program holds this port)",
               host, port);
    } else {
      logError("udp: {}", TcpListener::bindFailureReason(host, port, err));
    }
    return nullptr;
  }
  boundPort = port;
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    boundPort = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&bound)).port;
  }
  return std::make_unique<UdpSocket>(s);
}

std::unique_ptr<UdpSocket> UdpSocket::open(bool ipv6, uint32_t ifIndex, bool strict) {
  Socket s = openSocket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
  if (s == kInvalidSocket) return nullptr;
  if (ifIndex == 0) {
    bindToInterface(s, ipv6, egressIfIndex);
  } else if (!bindToInterface(s, ipv6, ifIndex)) {
    if (strict) {
      closeSocket(s);
      return nullptr;
    }
    bindToInterface(s, ipv6, egressIfIndex);
  }
  return std::make_unique<UdpSocket>(s);
}

UdpSocket::~UdpSocket() {
  // What waits must leave before the descriptor can be reused.
  if (UdpSendBatch* b = batching_ ? UdpSendBatch::current() : nullptr; b && b->size()) b->flush();
  closeSocket(sock_);
}

namespace {
IoResult failure(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return IoResult::fail(Error::Again);
  if (err == ECONNREFUSED) return IoResult::fail(Error::Refused);
  return IoResult::fail(Error::Io);
}
}  // namespace

bool UdpSocket::connectPeer(const Endpoint& peer) {
  sockaddr_storage to;
  int tlen = peer.toSockaddr(reinterpret_cast<sockaddr*>(&to));
  return tlen != 0 && ::connect(sock_, reinterpret_cast<sockaddr*>(&to), static_cast<socklen_t>(tlen)) == 0;
}

IoResult UdpSocket::recvFrom(void* buf, size_t len, Endpoint& sender) {
  sockaddr_storage from;
  socklen_t flen = sizeof from;
  // MSG_TRUNC makes recvfrom answer the datagram's real length, so a cut
  // datagram is seen instead of passed on short.
  ssize_t n = ::recvfrom(sock_, buf, len, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) return failure(errno);
  if (static_cast<size_t>(n) > len) return IoResult::fail(Error::Io);
  sender = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from));
  return IoResult::ok(static_cast<uint64_t>(n));
}

IoResult UdpSocket::sendTo(const void* data, size_t len, const Endpoint& target) {
  if (lastLen_ == 0 || target.port != lastPort_ || target.ipv6 != lastV6_ || target.ip != lastIp_) {
    lastLen_ = target.toSockaddr(reinterpret_cast<sockaddr*>(lastTo_));
    if (lastLen_ == 0) return IoResult::fail(Error::Config);
    lastIp_ = target.ip;
    lastPort_ = target.port;
    lastV6_ = target.ipv6;
  }
  const auto* to = reinterpret_cast<const sockaddr*>(lastTo_);
  const auto tlen = static_cast<socklen_t>(lastLen_);
  if (UdpSendBatch* b = batching_ ? UdpSendBatch::current() : nullptr; b && b->add(sock_, data, len, to, tlen))
    return IoResult::ok(static_cast<uint64_t>(len));
  ssize_t n = ::sendto(sock_, data, len, MSG_NOSIGNAL, to, tlen);
  if (n >= 0) return IoResult::ok(static_cast<uint64_t>(n));
  return failure(errno);
}

}  // namespace quor
