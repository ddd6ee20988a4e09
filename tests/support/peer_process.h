// Test peers run as child processes (nginx, python3 fixtures) on free
// loopback ports, stopped with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quor::test {

// A loopback port free for TCP, outside the kernel's ephemeral range, so an
// outgoing connection elsewhere cannot take it before the peer binds it.
uint16_t freeLoopbackPort();
// The same for UDP: other tests' client sockets take ports from that range.
uint16_t freeLoopbackUdpPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool portOpen(uint16_t port);

class PeerProcess {
 public:
  // Starts argv[0] with the arguments; stdout and stderr go to `logPath`.
  PeerProcess(const std::vector<std::string>& argv, const std::string& logPath);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits (up to timeoutMs) until the port accepts connections.
  bool waitForPort(uint16_t port, int timeoutMs = 5000) const;
  // Waits until the peer holds a UDP socket bound to the port; false when it
  // exited first (it could not bind it) or the time ran out.
  bool waitForUdpPort(uint16_t port, int timeoutMs = 5000) const;
  void stop();
  pid_t pid() const { return pid_; }

 private:
  // Cleared when a wait reaps the exited child, so stop() never signals a
  // reused pid.
  mutable pid_t pid_ = -1;
};

// nginx in the foreground with a private prefix: `httpBlock` goes inside
// http { }, after defaults that keep every path inside `dir`.
class NginxPeer {
 public:
  NginxPeer(const std::string& dir, const std::string& httpBlock);
  // Waits for every port; false when nginx did not come up (its error log
  // then says why).
  bool start(const std::vector<uint16_t>& ports);
  std::string errorLog() const;

 private:
  std::string dir_;
  std::unique_ptr<PeerProcess> proc_;
};

// The whole file, or empty.
std::string readFile(const std::string& path);

}  // namespace quor::test
