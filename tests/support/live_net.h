// Loopback helpers for tests that run real sockets on a real event loop.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/event_loop.h"
#include "core/tcp_stream.h"

namespace quor::testing {

inline void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A listening loopback TCP socket on a kernel-chosen port (blocking).
inline int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 64);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A blocking client connected to 127.0.0.1:port, or -1.
inline int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// A connected loopback TCP pair: first is a blocking test-side socket,
// second a non-blocking TcpStream for the code under test.
inline std::pair<int, StreamPtr> tcpPair() {
  uint16_t port = 0;
  int l = listenLoopback(port);
  int c = connectLoopback(port);
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  setNonBlocking(s);
  return {c, std::make_unique<TcpStream>(s)};
}

inline bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until EOF (or the socket's receive time-out).
inline std::string recvAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline std::string recvN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Runs the loop on this thread until pred() holds or the deadline passes.
inline bool runUntil(EventLoop& loop, const std::function<bool()>& pred, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool ok = false;
  std::function<void()> check;
  check = [&] {
    if (pred()) {
      ok = true;
      loop.stop();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      loop.stop();
      return;
    }
    loop.addTimer(2, check);
  };
  loop.addTimer(0, check);
  loop.run();
  return ok;
}

// The loop running on its own thread while the test thread plays the client.
class LoopThread {
 public:
  explicit LoopThread(EventLoop& loop) : loop_(loop), thread_([this] { loop_.run(); }) {}
  ~LoopThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    loop_.post([this] { loop_.stop(); });
    thread_.join();
  }
  // Runs fn on the loop thread and waits for it.
  void call(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    loop_.post([fn, done] {
      fn();
      *done = true;
    });
    while (!*done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  EventLoop& loop_;
  std::thread thread_;
};

}  // namespace quor::testing
