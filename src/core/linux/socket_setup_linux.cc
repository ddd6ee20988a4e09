#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/descriptor_reserve.h"
#include "core/socket_setup.h"

namespace quor {

bool parseListenAddress(std::string_view host, uint16_t port, sockaddr_storage& out, socklen_t& len) {
  if (host == "localhost") host = "127.0.0.1";
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::string text(host);
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (!bracketed && inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  std::memset(&out, 0, sizeof out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void setStreamOptions(Socket s) {
  int on = 1, idle = 60, interval = 15;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

void setV6Only(Socket s) {
  int on = 1;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
}

std::atomic<uint32_t> socketMark{0};

Socket openSocket(int family, int type) {
  Socket s = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Out of descriptors (a flood on a listener): a spare makes room for it.
  // A worker thread may open into the freed place first; then another.
  for (int tries = 0; s < 0 && DescriptorReserve::exhausted(errno) && tries < DescriptorReserve::kReleaseTries &&
                      DescriptorReserve::releaseOne();
       ++tries)
    s = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return kInvalidSocket;
  if (family == AF_INET6) setV6Only(s);
  if (uint32_t mark = socketMark.load(std::memory_order_relaxed)) setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return s;
}

bool setTransparent(Socket s, bool ipv6) {
  int on = 1;
  return ipv6 ? setsockopt(s, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on) == 0
              : setsockopt(s, SOL_IP, IP_TRANSPARENT, &on, sizeof on) == 0;
}

void closeSocket(Socket s) {
  if (s < 0) return;
  forgetClosedSocket(s);
  ::close(s);
}

int growReceiveBuffer(Socket s, int bytes) {
  if (s < 0 || bytes <= 0) return 0;
  auto granted = [s] {
    int size = 0;
    socklen_t len = sizeof size;
    // The kernel books twice the asked size for its own overhead.
    return getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size / 2 : 0;
  };
  if (granted() >= bytes) return granted();
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // net.core.rmem_max caps SO_RCVBUF; with CAP_NET_ADMIN the cap does not apply.
  if (granted() < bytes) setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  return granted();
}

uint64_t unsentBytes(Socket s) {
  int n = 0;
  if (s < 0 || ::ioctl(s, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<uint64_t>(n);
}

namespace {
// The kernel's tcp_info grows at its end; the C library's copy stops before
// the byte counters, which follow it at fixed offsets.
struct TcpInfoCounters {
  tcp_info base;
  uint64_t pacingRate;
  uint64_t maxPacingRate;
  uint64_t bytesAcked;
  uint64_t bytesReceived;
};
static_assert(sizeof(tcp_info) == 104, "the counters follow the 104-byte tcp_info");
}  // namespace

uint64_t receivedBytes(Socket s) {
  if (s < 0) return 0;
  TcpInfoCounters info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return 0;
  return info.bytesReceived;
}

bool socketFailed(Socket s) {
  if (s < 0) return false;
  pollfd p{s, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

void resetOnClose(Socket s) {
  if (s < 0) return;
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void shutdownSocket(Socket s) {
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

}  // namespace quor
