// Interface, address and route changes through rtnetlink for the TUN device.
#pragma once

#include <cstdint>
#include <string>

namespace quor::tunnl {

struct Route {
  bool ipv6 = false;
  uint8_t dst[16] = {};  // IPv4 in the first 4 bytes
  int32_t length = 0;
  uint32_t oif = 0;
  bool hasGateway = false;
  uint8_t gateway[16] = {};

  std::string text() const;  // "dst/len"
};

// Each answers 0 or the kernel's errno.
// txQueue: the packets the kernel queues for the device's reader.
int setLinkUp(uint32_t ifIndex, uint32_t mtu, uint32_t txQueue);
int addAddress(uint32_t ifIndex, bool ipv6, const uint8_t* addr, int32_t prefixLength);
// EEXIST counts as success (the route was already there).
int addRoute(const Route& r);
int deleteRoute(const Route& r);
// The gateway of the main table's default route that leaves through ifIndex.
bool findGateway(bool ipv6, uint32_t ifIndex, uint8_t out[16]);

}  // namespace quor::tunnl
