// A loopback HTTP/1 server for client tests: every request on every
// connection gets the same canned response bytes; with closeAfter the
// connection is closed after it. Counts connections and requests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dialer.h"
#include "core/tcp_stream.h"
#include "support/live_net.h"

namespace quor::test {

class CannedHttpServer {
 public:
  CannedHttpServer(std::string response, bool closeAfter) : response_(std::move(response)), closeAfter_(closeAfter) {
    listener_ = testing::listenLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CannedHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Connections the client has closed so far.
  int closedByClient() const { return closedByClient_; }
  std::string lastRequest() {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::lock_guard<std::mutex> g(mu_);
      fds_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[8192];
    while (true) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          if (n == 0 && !stopping_) ++closedByClient_;
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      size_t body = 0;
      auto cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) body = std::stoul(in.substr(cl + 16));
      while (in.size() < end + 4 + body) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        last_ = in.substr(0, end + 4 + body);
      }
      in.erase(0, end + 4 + body);
      ++requests_;
      testing::sendAll(c, response_);
      if (closeAfter_) {
        ::shutdown(c, SHUT_WR);
        return;
      }
    }
  }

  std::string response_;
  bool closeAfter_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0}, requests_{0}, closedByClient_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  std::string last_;
};

// Connects to 127.0.0.1 at the target's port and completes inside dial
// (callers must cope); counts dials.
class LoopbackDialer final : public Dialer {
 public:
  void dial(const Endpoint& target, Completion done) override {
    ++dials;
    int fd = testing::connectLoopback(target.port);
    if (fd < 0) {
      done(Error::Io);
      return;
    }
    testing::setNonBlocking(fd);
    fds.push_back(fd);
    done(StreamPtr(std::make_unique<TcpStream>(fd)));
  }
  int dials = 0;
  std::vector<int> fds;  // the dialed sockets, owned by their streams
};

}  // namespace quor::test
