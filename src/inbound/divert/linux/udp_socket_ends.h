// The kernel's word that a UDP socket has ended (socket-diagnostics destroy
// events): a diverted flow whose program's socket ended must not carry a
// later socket's datagrams on the same port, whoever holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor {

struct EndedUdpSocket {
  uint16_t port = 0;  // its local port
  uint32_t addr = 0;  // its local IPv4 address, host order (0: any)
};

class UdpSocketEnds {
 public:
  UdpSocketEnds() = default;
  UdpSocketEnds(const UdpSocketEnds&) = delete;
  UdpSocketEnds& operator=(const UdpSocketEnds&) = delete;
  ~UdpSocketEnds() { close(); }

  // Subscribes to the ends of IPv4 and IPv6 UDP sockets; false with `why`.
  bool open(std::string& why);
  void close();
  // Readable when ends wait (-1 when not open).
  int fd() const { return fd_; }
  static constexpr size_t kMaxPerRead = 1024;
  // Appends the sockets that could carry IPv4 and ended since the last call
  // (about kMaxPerRead at most, the rest stays readable); false when the
  // kernel dropped some (the buffer overflowed).
  bool read(std::vector<EndedUdpSocket>& out);

 private:
  int fd_ = -1;
};

}  // namespace quor
