#include "core/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include "core/ip_addr.h"

namespace quor {

Endpoint Endpoint::fromHost(std::string host, uint16_t port) {
  Endpoint e;
  e.host = std::move(host);
  e.port = port;
  return e;
}

Endpoint Endpoint::fromIp(std::string ip, uint16_t port, bool ipv6) {
  Endpoint e;
  e.ip = std::move(ip);
  e.port = port;
  e.ipv6 = ipv6;
  return e;
}

Endpoint Endpoint::fromSockaddr(const sockaddr* addr) {
  Endpoint e;
  if (!addr) return e;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return e;
    e.ip = buf;
    e.port = ntohs(a->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return e;
    e.ip = buf;
    e.port = ntohs(a->sin6_port);
    e.ipv6 = true;
  }
  return e;
}

int Endpoint::toSockaddr(sockaddr* out) const {
  if (!out || ip.empty()) return 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    std::memset(a, 0, sizeof *a);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return 0;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  std::memset(a, 0, sizeof *a);
  if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return 0;
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  return sizeof(sockaddr_in);
}

std::string Endpoint::toString() const {
  if (!host.empty()) return host + ":" + std::to_string(port);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

bool sameAddressAndPort(const Endpoint& a, const Endpoint& b) {
  return a.port == b.port && sameIpAddress(a.ip, b.ip);
}

}  // namespace quor
