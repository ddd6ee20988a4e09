// The local ends diverted flows arrive at. A diverted connection keeps its
// addresses: the accepted socket's own address is where the program
// connected to. A diverted datagram carries its original destination, and
// replies leave from that address, so the program sees its peer answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "core/endpoint.h"
#include "core/error.h"
#include "core/event_loop.h"

namespace quor {

// The flow-table key of an accepted diverted connection: its original
// destination address with the program's port. Empty when unreadable.
Endpoint redirectKeyOf(Socket accepted);

class RedirectUdpSocket {
 public:
  static constexpr size_t kMaxReplySockets = 256;
  // Room for a burst of thousands of small datagrams; the kernel charges only what is queued.
  static constexpr int kReceiveBufferBytes = 8 << 20;

  // Null (logged) when the socket cannot be bound or made transparent.
  static std::unique_ptr<RedirectUdpSocket> bind(const std::string& host, uint16_t port, uint16_t& bound);
  ~RedirectUdpSocket();

  // One datagram with its sender and original destination; Again when none waits.
  IoResult recv(void* buf, size_t len, Endpoint& from, Endpoint& destination);
  // Sends `payload` to `to` from the address `from` (any address, also one
  // that is not local).
  bool sendFrom(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> payload);
  Socket socket() const { return sock_; }
  size_t replySocketCount() const { return replies_.size(); }

 private:
  explicit RedirectUdpSocket(Socket s) : sock_(s) {}
  Socket replySocket(const Endpoint& from);

  Socket sock_;
  // Reply sockets by source address, most recently used first.
  std::list<std::pair<std::string, Socket>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Socket>>::iterator> replies_;
};

}  // namespace quor
