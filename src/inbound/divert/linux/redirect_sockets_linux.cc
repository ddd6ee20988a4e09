#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/socket_setup.h"
#include "inbound/divert/redirect_sockets.h"

namespace quor {

Endpoint redirectKeyOf(Socket accepted) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return {};
  Endpoint key = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&local));
  key.port = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&peer)).port;
  return key;
}

std::unique_ptr<RedirectUdpSocket> RedirectUdpSocket::bind(const std::string& host, uint16_t port, uint16_t& bound) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!parseListenAddress(host, port, ss, len) || ss.ss_family != AF_INET) return nullptr;
  Socket s = openSocket(AF_INET, SOCK_DGRAM);
  if (s == kInvalidSocket) return nullptr;
  int on = 1;
  if (!setTransparent(s, false) || setsockopt(s, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on) != 0) {
    logError("[Divert] UDP redirect socket cannot be made transparent (error code {}; needs CAP_NET_ADMIN)", errno);
    closeSocket(s);
    return nullptr;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    closeSocket(s);
    return nullptr;
  }
  // Every diverted datagram of every chosen program queues here while the
  // loop is busy with the ones before; the default queue holds a few
  // hundred, and a burst beyond it is lost before quor ever sees it.
  if (int granted = growReceiveBuffer(s, kReceiveBufferBytes); granted < kReceiveBufferBytes) {
    logWarn("[Divert] UDP redirect socket got a receive buffer of {} bytes, not {}: a burst of diverted datagrams "
            "may be lost (net.core.rmem_max)",
            granted, kReceiveBufferBytes);
  }
  sockaddr_storage b{};
  socklen_t bl = sizeof b;
  getsockname(s, reinterpret_cast<sockaddr*>(&b), &bl);
  bound = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&b)).port;
  return std::unique_ptr<RedirectUdpSocket>(new RedirectUdpSocket(s));
}

RedirectUdpSocket::~RedirectUdpSocket() {
  for (auto& [k, s] : order_) closeSocket(s);
  closeSocket(sock_);
}

IoResult RedirectUdpSocket::recv(void* buf, size_t len, Endpoint& from, Endpoint& destination) {
  sockaddr_storage peer{};
  alignas(cmsghdr) char control[128];
  iovec iov{buf, len};
  msghdr msg{};
  msg.msg_name = &peer;
  msg.msg_namelen = sizeof peer;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(sock_, &msg, MSG_DONTWAIT);
  if (n < 0) return {0, (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Error::Again : Error::Io};
  if (msg.msg_flags & MSG_TRUNC) return {0, Error::Io};
  from = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&peer));
  destination = {};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
      sockaddr_in dst;
      std::memcpy(&dst, CMSG_DATA(c), sizeof dst);
      destination = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&dst));
    }
  }
  return {size_t(n), Error::Ok};
}

Socket RedirectUdpSocket::replySocket(const Endpoint& from) {
  std::string key = from.ip + ":" + std::to_string(from.port);
  if (auto it = replies_.find(key); it != replies_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  sockaddr_storage ss{};
  if (from.ipv6 || from.toSockaddr(reinterpret_cast<sockaddr*>(&ss)) == 0) return kInvalidSocket;
  Socket s = openSocket(AF_INET, SOCK_DGRAM);
  if (s == kInvalidSocket) return s;
  int on = 1;
  // Several programs may talk to one peer: each reply socket for it shares the address.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!setTransparent(s, false) || ::bind(s, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)) != 0) {
    logDebug("[Divert] cannot send UDP replies from {} (error code {})", from.toString(), errno);
    closeSocket(s);
    return kInvalidSocket;
  }
  if (replies_.size() >= kMaxReplySockets) {
    auto& last = order_.back();
    closeSocket(last.second);
    replies_.erase(last.first);
    order_.pop_back();
  }
  order_.emplace_front(key, s);
  replies_[key] = order_.begin();
  return s;
}

bool RedirectUdpSocket::sendFrom(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> payload) {
  Socket s = replySocket(from);
  if (s == kInvalidSocket) return false;
  sockaddr_storage ss{};
  int len = to.toSockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (len == 0) return false;
  return ::sendto(s, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
                  socklen_t(len)) >= 0;
}

}  // namespace quor
