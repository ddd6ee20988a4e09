// A loopback TCP server for protocol fixtures written inside a test: each
// accepted connection runs the test's session function on its own thread
// with a blocking socket (5 s receive time-out), so canned and deliberately
// broken answers are easy to script.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::test {

class ScriptServer {
 public:
  // `index` counts connections from 0; the socket is closed after the session.
  using Session = std::function<void(int fd, int index)>;

  explicit ScriptServer(Session session);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();

  Session session_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
};

// Reads up to and including the first empty line ("\r\n\r\n"); empty when
// the peer closes or the time-out passes first.
std::string readHttpHead(int fd);
bool sendText(int fd, const std::string& text);
// Reads and drops until the peer closes (or the time-out passes).
void drainUntilClosed(int fd);

}  // namespace quor::test
