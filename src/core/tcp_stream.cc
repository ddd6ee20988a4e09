#include "core/tcp_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "core/socket_setup.h"

namespace quor {

TcpStream::~TcpStream() {
  closeSocket(sock_);
  AcceptTally::leave(tally_);
}

namespace {

void keep(TcpStream::KnownAddress& slot, const sockaddr* a) {
  if (!a) return;
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    std::memcpy(slot.ip, &v4->sin_addr, 4);
    slot.port = v4->sin_port;
    slot.family = 4;
  } else if (a->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    std::memcpy(slot.ip, &v6->sin6_addr, 16);
    slot.port = v6->sin6_port;
    slot.family = 6;
  }
}

bool give(const TcpStream::KnownAddress& slot, Endpoint& out) {
  if (slot.family == 4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = slot.port;
    std::memcpy(&v4.sin_addr, slot.ip, 4);
    out = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4));
    return true;
  }
  if (slot.family == 6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = slot.port;
    std::memcpy(&v6.sin6_addr, slot.ip, 16);
    out = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&v6));
    return true;
  }
  return false;
}

}  // namespace

void TcpStream::setKnownAddresses(const sockaddr* peer, const sockaddr* local) {
  keep(peer_, peer);
  keep(local_, local);
}

bool TcpStream::knownPeer(Endpoint& out) const { return give(peer_, out); }
bool TcpStream::knownLocal(Endpoint& out) const { return give(local_, out); }

IoResult TcpStream::read(void* buf, size_t len) {
  ssize_t n = ::recv(sock_, buf, len, 0);
  if (n > 0) return IoResult::ok(static_cast<uint64_t>(n));
  if (n == 0) return IoResult::fail(len == 0 ? Error::Again : resetSeen_ ? Error::Io : Error::Eof);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoResult::fail(Error::Again);
  return IoResult::fail(Error::Io);
}

IoResult TcpStream::write(const void* data, size_t len) {
  // MSG_NOSIGNAL: a peer that reset must not raise SIGPIPE.
  ssize_t n = ::send(sock_, data, len, MSG_NOSIGNAL);
  return sent(n);
}

IoResult TcpStream::writeGather(std::span<const std::span<const uint8_t>> pieces) {
  constexpr size_t kMaxPieces = 64;
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (std::span<const uint8_t> p : pieces) {
    if (count == kMaxPieces) break;
    if (p.empty()) continue;
    iov[count].iov_base = const_cast<uint8_t*>(p.data());
    iov[count].iov_len = p.size();
    ++count;
  }
  if (count == 0) return IoResult::ok(0);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  return sent(::sendmsg(sock_, &msg, MSG_NOSIGNAL));
}

IoResult TcpStream::sent(ssize_t n) {
  if (n >= 0) return IoResult::ok(static_cast<uint64_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoResult::fail(Error::Again);
  if (errno == ECONNRESET) resetSeen_ = true;
  if (errno == ECONNRESET || errno == EPIPE) return IoResult::fail(Error::Closed);
  return IoResult::fail(Error::Io);
}

Error TcpStream::shutdownWrite() {
  if (::shutdown(sock_, SHUT_WR) == 0) return Error::Ok;
  return errno == ENOTCONN ? Error::Closed : Error::Io;
}

}  // namespace quor
