#include "inbound/divert/linux/udp_socket_ends.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quor {

bool UdpSocketEnds::open(std::string& why) {
  close();
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    why = std::string("socket diagnostics unavailable: ") + std::strerror(errno);
    return false;
  }
  // Ends come in bursts (a program closing many sockets at once).
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = (1u << (SKNLGRP_INET_UDP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_UDP_DESTROY - 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = std::string("cannot watch UDP socket ends: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void UdpSocketEnds::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UdpSocketEnds::read(std::vector<EndedUdpSocket>& out) {
  if (fd_ < 0) return true;
  alignas(nlmsghdr) char buf[16384];
  bool complete = true;
  // A bounded share per call: the rest stays readable for the next.
  for (size_t start = out.size(); out.size() - start < kMaxPerRead;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      complete = false;
      continue;
    }
    if (n <= 0) break;
    size_t left = size_t(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      inet_diag_msg m;
      std::memcpy(&m, NLMSG_DATA(h), sizeof m);
      EndedUdpSocket e;
      e.port = ntohs(m.id.idiag_sport);
      if (m.idiag_family == AF_INET) {
        e.addr = ntohl(m.id.idiag_src[0]);
      } else if (m.idiag_family == AF_INET6) {
        // Only an IPv6 socket bound to :: or to a mapped address carries IPv4.
        const uint32_t* w = m.id.idiag_src;
        if (w[0] || w[1]) continue;
        if (w[2] == htonl(0xffff)) e.addr = ntohl(w[3]);
        else if (w[2] || w[3]) continue;
      } else {
        continue;
      }
      out.push_back(e);
    }
  }
  return complete;
}

}  // namespace quor
