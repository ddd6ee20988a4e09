// The operating system's socket owner tables, as the process lookup reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/endpoint.h"

namespace quor {

struct SocketRow {
  uint8_t local[16] = {};  // IPv4 in the last 4 bytes
  uint16_t localPort = 0;  // host order
  uint8_t remote[16] = {};
  uint16_t remotePort = 0;
  uint64_t owner = 0;  // platform handle of the socket (inode on Linux)
  uint32_t uid = 0;    // the socket's user
  uint32_t mark = 0;   // its SO_MARK, where we may read it (else 0)
};

// Every socket of one protocol and family; false when the table cannot be read.
bool readSocketTable(bool udp, bool v6, std::vector<SocketRow>& rows);

// The one TCP socket with this local and remote address and port (16-byte
// addresses, IPv4 in the last 4); false when there is none.
bool findTcpSocket(const uint8_t local[16], uint16_t localPort, const uint8_t remote[16], uint16_t remotePort,
                   bool v6, SocketRow& row);

// The UDP socket that sent a datagram from the local `local` to `remote`,
// asked the way the kernel delivers an answer to it: constant time however
// many sockets exist. Misses a socket bound to a device or connected to
// another peer; false then, and when there is none.
bool findUdpSocket(const uint8_t local[16], uint16_t localPort, const uint8_t remote[16], uint16_t remotePort,
                   bool v6, SocketRow& row);

// The UDP socket a datagram from `from` to the local `to` would reach (its
// inode); 0 when none would.
uint64_t udpReceiverOf(const uint8_t from[16], uint16_t fromPort, const uint8_t to[16], uint16_t toPort, bool v6);
// The same for two IPv4 endpoints; none when either is not one.
std::optional<uint64_t> udpReceiverOf(const Endpoint& from, const Endpoint& to);

// Lowers the calling look-up thread's scheduling priority below the event
// loop's: it shares the loop's core, and what it finds for the connection
// table must not delay the connections themselves.
void lowerLookupThreadPriority();
// Puts a look-up thread (by its id, from lookupThreadId on that thread) in
// or back out of the idle class: it then runs only when its core has nothing
// else to run, and gives the core up at once to any other thread that wakes
// there. Where the thread could not leave the class again, nothing changes.
int lookupThreadId();
void setLookupThreadIdle(int tid, bool idle);

// The running processes whose effective user is `uid`.
std::vector<uint32_t> processesOfUser(uint32_t uid);

// The process that holds the socket; 0 when none is found. The processes
// in tryFirst are searched before all others.
uint32_t pidOfSocketOwner(uint64_t owner, std::span<const uint32_t> tryFirst = {});

}  // namespace quor
