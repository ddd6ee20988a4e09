#include "support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quor::test {

ScriptServer::ScriptServer(Session session) : session_(std::move(session)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(listenFd_, 64);
  socklen_t len = sizeof(a);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
  stop_ = true;
  acceptor_.join();
  ::close(listenFd_);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : sessions_) t.join();
}

void ScriptServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int index = accepted_++;
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.emplace_back([this, fd, index] {
      session_(fd, index);
      ::close(fd);
    });
  }
}

std::string readHttpHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return {};
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return {};
}

bool sendText(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void drainUntilClosed(int fd) {
  char buf[512];
  while (::recv(fd, buf, sizeof(buf), 0) > 0) {
  }
}

}  // namespace quor::test
