// One network address of a connection or datagram: a name, an address, or both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr;

namespace quor {

struct Endpoint {
  std::string host;   // DNS name; empty for a bare address
  std::string ip;     // IP literal without brackets or zone; empty until resolved
  uint16_t port = 0;  // host order
  bool ipv6 = false;  // ip is an IPv6 literal

  static Endpoint fromHost(std::string host, uint16_t port);
  static Endpoint fromIp(std::string ip, uint16_t port, bool ipv6);
  static Endpoint fromSockaddr(const sockaddr* addr);

  // Fills an IPv4 (16 bytes) or IPv6 (28 bytes) socket address; 0 when the
  // endpoint has no usable address of the family ipv6 names.
  int toSockaddr(sockaddr* out) const;

  bool isDomain() const { return ip.empty() && !host.empty(); }
  // Length of its SOCKS address form (core/socks_addr.h).
  size_t socksAddrSize() const { return !host.empty() ? host.size() + 4 : (ipv6 ? 19 : 7); }
  std::string toString() const;

  bool operator==(const Endpoint&) const = default;
};

// Addresses (as values, however written) and ports equal; host names are
// not compared.
bool sameAddressAndPort(const Endpoint& a, const Endpoint& b);

}  // namespace quor
