// Small socket set-up steps shared by the TCP and UDP classes.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/event_loop.h"

namespace quor {

// An IP literal (IPv4 tried first, then IPv6, which may be written in
// brackets), or "localhost" for 127.0.0.1, and a port as a socket address;
// false for anything else (other names are not resolved).
bool parseListenAddress(std::string_view host, uint16_t port, sockaddr_storage& out, socklen_t& len);

// TCP_NODELAY, and keep-alive probing after 60 s idle every 15 s. Set on a
// listening socket, the sockets it accepts carry them too.
void setStreamOptions(Socket s);

// IPv6 sockets carry IPv6 only; IPv4 is never mapped into them.
void setV6Only(Socket s);

// A non-blocking, close-on-exec socket, or kInvalidSocket. It carries
// socketMark when one is set.
Socket openSocket(int family, int type);

// The firewall mark every socket of this process carries (0 = none), so
// that packet diversion can tell our own traffic from the programs it takes.
extern std::atomic<uint32_t> socketMark;

// Lets the socket accept connections and datagrams for, and send from,
// addresses that are not local (transparent proxying); false when refused.
bool setTransparent(Socket s, bool ipv6);

void closeSocket(Socket s);

// Asks for a receive buffer of at least `bytes` (beyond the system's cap
// when the process may); answers the size the kernel granted, 0 on failure.
int growReceiveBuffer(Socket s, int bytes);

// The coming close sends a reset instead of an orderly end, so the peer can
// tell an aborted transfer from a complete one.
void resetOnClose(Socket s);

// Bytes of a TCP socket the peer has not acknowledged yet, sent or not (a
// reset drops them: sent is not received); 0 when unknown.
uint64_t unsentBytes(Socket s);
// Payload bytes a TCP socket has received from its peer since it opened,
// read or not; 0 when unknown (not TCP, or an older system).
uint64_t receivedBytes(Socket s);
// Whether a reset or another error waits on the socket, asked without
// reading its bytes or clearing the error.
bool socketFailed(Socket s);
// Ends both directions of a connected socket at once (its readers see the
// end), without closing the descriptor.
void shutdownSocket(Socket s);

}  // namespace quor
