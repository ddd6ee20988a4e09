#include "netstack/tcp_isn.h"

#include <chrono>
#include <vector>

#include "core/hmac.h"
#include "core/random.h"

extern "C" {
#include "lwip/ip_addr.h"
}

namespace quor {

uint32_t keyedTcpIsn(const TcpIsnKey& key, std::span<const uint8_t> localIp, uint16_t localPort,
                     std::span<const uint8_t> remoteIp, uint16_t remotePort, uint64_t micros) {
  std::vector<uint8_t> msg;
  msg.reserve(40);
  msg.push_back(static_cast<uint8_t>(localIp.size()));
  msg.insert(msg.end(), localIp.begin(), localIp.end());
  msg.push_back(static_cast<uint8_t>(localPort >> 8));
  msg.push_back(static_cast<uint8_t>(localPort));
  msg.push_back(static_cast<uint8_t>(remoteIp.size()));
  msg.insert(msg.end(), remoteIp.begin(), remoteIp.end());
  msg.push_back(static_cast<uint8_t>(remotePort >> 8));
  msg.push_back(static_cast<uint8_t>(remotePort));
  auto mac = hmacSha256(ByteView(key.data(), key.size()), ByteView(msg.data(), msg.size()));
  uint32_t f = uint32_t(mac[0]) << 24 | uint32_t(mac[1]) << 16 | uint32_t(mac[2]) << 8 | mac[3];
  return static_cast<uint32_t>(micros / 4) + f;
}

}  // namespace quor

namespace {

std::span<const uint8_t> addrBytes(const ip_addr_t* a) {
  if (IP_IS_V6(a)) return {reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr), 16};
  return {reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr), 4};
}

}  // namespace

// lwIP's ISN hook: one key per process, drawn from the secure random source.
extern "C" u32_t quor_lwip_tcp_isn(const ip_addr_t* localIp, u16_t localPort, const ip_addr_t* remoteIp,
                                   u16_t remotePort) {
  static const quor::TcpIsnKey key = [] {
    quor::TcpIsnKey k;
    quor::fillRandom(k);
    return k;
  }();
  const uint64_t micros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  return quor::keyedTcpIsn(key, addrBytes(localIp), localPort, addrBytes(remoteIp), remotePort, micros);
}
