// The HTTP control API under load: keep-alive requests per second on a small
// route (GET /version) from 1 and from 32 concurrent clients, and the memory
// held by 32 idle WebSocket subscribers of /traffic. The last line is the
// ratio of 32-client to 1-client throughput.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/control_facade_impl.h"
#include "control/api_server.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/process_memory.h"

using namespace quor;

namespace {

constexpr int kClients = 32;
constexpr double kSeconds = 2.0;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer whose head ends the body-length count; true when whole.
bool readAnswer(int fd, std::string& buf) {
  for (;;) {
    size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > head ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      if (buf.size() >= head + 4 + len) {
        buf.erase(0, head + 4 + len);
        return true;
      }
    }
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// Requests per second with `clients` keep-alive clients, each opening a new
// connection when the server closes one after its 512th answer.
double measureRps(uint16_t port, int clients) {
  std::atomic<uint64_t> total{0};
  std::atomic<bool> stop{false};
  const std::string req = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      uint64_t done = 0;
      while (!stop.load()) {
        int fd = connectTo(port);
        if (fd < 0) break;
        std::string buf;
        while (!stop.load()) {
          if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
          if (!readAnswer(fd, buf)) break;
          ++done;
        }
        ::close(fd);
      }
      total += done;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / secs;
}

}  // namespace

int main() {
  initLogging(LogLevel::Error);
  auto loop = createEventLoop();
  app::AppControlFacade facade;
  control::ApiServer api(*loop, facade);
  if (api.start("127.0.0.1", 0, "") != Error::Ok) return 1;
  const uint16_t port = api.port();
  double rps1 = 0, rps32 = 0;
  int64_t wsBytes = 0, privBytes = 0;
  int wsOpen = 0;
  std::thread driver([&] {
    rps1 = measureRps(port, 1);
    rps32 = measureRps(port, kClients);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Heap in use: finer than private pages, which the request phase left warm.
    auto heap = [] { return static_cast<int64_t>(mallinfo2().uordblks); };
    std::promise<int64_t> p0;
    loop->post([&] { p0.set_value(heap()); });
    int64_t before = p0.get_future().get();
    uint64_t privBefore = processPrivateBytes();
    std::vector<int> subs;
    const std::string up = "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    for (int i = 0; i < kClients; ++i) {
      int fd = connectTo(port);
      if (fd < 0) break;
      ::send(fd, up.data(), up.size(), MSG_NOSIGNAL);
      std::string buf;
      char tmp[1024];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      if (buf.rfind("HTTP/1.1 101", 0) == 0) ++wsOpen;
      subs.push_back(fd);
    }
    // Idle for a few ticks: the subscribers only receive.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::promise<int64_t> p1;
    loop->post([&] { p1.set_value(heap()); });
    wsBytes = p1.get_future().get() - before;
    privBytes = static_cast<int64_t>(processPrivateBytes()) - static_cast<int64_t>(privBefore);
    for (int fd : subs) ::close(fd);
    loop->post([&] { loop->stop(); });
  });
  loop->run();
  driver.join();
  std::printf("GET /version, keep-alive, %.1f s each\n", kSeconds);
  std::printf("  1 client:   %.0f requests/s\n", rps1);
  std::printf("  %d clients: %.0f requests/s\n", kClients, rps32);
  std::printf("%d idle WebSocket subscribers (%d upgraded): heap %.1f KiB held, %.2f KiB each; private bytes %+lld KiB\n",
              kClients, wsOpen, static_cast<double>(wsBytes) / 1024.0,
              wsOpen ? static_cast<double>(wsBytes) / 1024.0 / wsOpen : 0.0, static_cast<long long>(privBytes / 1024));
  std::printf("ratio (32 clients / 1 client requests per second): %.2f\n", rps1 > 0 ? rps32 / rps1 : 0.0);
  return 0;
}
