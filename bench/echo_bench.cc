// Loopback echo throughput through EventLoop and TcpStream, against the same
// transfer over plain blocking sockets with a thread per direction. Prints
// MiB/s for one and for 100 connections; the last line is the ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "core/fd_limit.h"
#include "core/log.h"
#include "core/tcp_listener.h"
#include "core/tcp_stream.h"

using namespace quor;

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr uint64_t kTotalBytes = 1ull << 30;  // per run, split over the connections

double nowSec() { return static_cast<double>(monotonicMs()) / 1000.0; }

// CPU seconds of the whole process: shows whether a form was held back by
// the cores it got (other load on them) rather than by its own overhead.
double cpuSec() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double gCpuShare = 0;  // CPU seconds per wall second of the last run

int connectBlocking(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    std::exit(1);
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

// --- event loop side -------------------------------------------------------

// Echoes what it reads; stops reading while its buffer is full.
class EchoConn {
 public:
  EchoConn(EventLoop& loop, StreamPtr s) : loop_(loop), s_(std::move(s)), buf_(4 * kChunk) {
    loop_.watch(s_->socket(), Event::Readable, [this](Socket, uint32_t ev) { onReady(ev); });
  }
  ~EchoConn() { loop_.unwatch(s_->socket()); }
  bool finished = false;

 private:
  void onReady(uint32_t) {
    // Level-triggered: one pass may move as much as the socket allows.
    for (;;) {
      bool progress = false;
      if (end_ < buf_.size()) {
        IoResult r = s_->read(buf_.data() + end_, buf_.size() - end_);
        if (r.error == Error::Ok) {
          end_ += r.bytes;
          progress = true;
        } else if (r.error != Error::Again) {
          finished = true;
          loop_.unwatch(s_->socket());
          return;
        }
      }
      if (start_ < end_) {
        IoResult w = s_->write(buf_.data() + start_, end_ - start_);
        if (w.error == Error::Ok && w.bytes > 0) {
          start_ += w.bytes;
          progress = true;
        }
      }
      if (start_ == end_) start_ = end_ = 0;
      if (!progress) break;
    }
    uint32_t want = (end_ < buf_.size() ? Event::Readable : 0) | (start_ < end_ ? Event::Writable : 0);
    if (want != interest_) {
      interest_ = want;
      loop_.modify(s_->socket(), want);
    }
  }
  EventLoop& loop_;
  StreamPtr s_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  uint32_t interest_ = Event::Readable;
};

struct LoopClient {
  std::unique_ptr<TcpStream> s;
  uint64_t sent = 0, received = 0, total = 0;
  uint32_t interest = 0;
};

double runLoop(int conns) {
  auto serverLoop = createEventLoop();
  auto lr = TcpListener::open(*serverLoop, "127.0.0.1", 0);
  if (!lr.hasValue()) std::exit(1);
  ListenerPtr listener = lr.take();
  std::vector<std::unique_ptr<EchoConn>> echoes;
  std::atomic<int> accepted{0};
  listener->start([&](StreamPtr s) {
    echoes.push_back(std::make_unique<EchoConn>(*serverLoop, std::move(s)));
    accepted.fetch_add(1);
  });
  std::thread server([&] { serverLoop->run(); });

  auto loop = createEventLoop();
  std::vector<LoopClient> clients(static_cast<size_t>(conns));
  for (auto& c : clients) {
    int fd = connectBlocking(listener->port());
    c.s = std::make_unique<TcpStream>(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    c.total = kTotalBytes / static_cast<uint64_t>(conns);
  }
  static char out[kChunk];
  static char in[kChunk];
  int done = 0;
  // As in the blocking form, accepting and buffer set-up stay off the clock.
  while (accepted.load() < conns) std::this_thread::yield();
  double start = nowSec(), cpu0 = cpuSec();
  for (auto& c : clients) {
    LoopClient* cp = &c;
    c.interest = Event::Readable | Event::Writable;
    loop->watch(c.s->socket(), c.interest, [&, cp](Socket fd, uint32_t ev) {
      while (cp->sent < cp->total) {
        IoResult w = cp->s->write(out, static_cast<size_t>(std::min<uint64_t>(kChunk, cp->total - cp->sent)));
        if (w.error != Error::Ok) break;
        cp->sent += w.bytes;
      }
      for (;;) {
        IoResult r = cp->s->read(in, sizeof in);
        if (r.error != Error::Ok) break;
        cp->received += r.bytes;
      }
      if (cp->received >= cp->total) {
        loop->unwatch(fd);
        if (++done == conns) loop->stop();
        return;
      }
      uint32_t want = Event::Readable | (cp->sent < cp->total ? Event::Writable : 0);
      if (want != cp->interest) {
        cp->interest = want;
        loop->modify(fd, want);
      }
    });
  }
  loop->run();
  double secs = nowSec() - start;
  gCpuShare = (cpuSec() - cpu0) / secs;
  clients.clear();
  serverLoop->post([&] { serverLoop->stop(); });
  server.join();
  return static_cast<double>(kTotalBytes) / (1 << 20) / secs;
}

// --- blocking side -----------------------------------------------------------

double runBlocking(int conns) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(ls, 1024);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  std::vector<std::thread> serverThreads;
  std::thread acceptor([&] {
    for (int i = 0; i < conns; ++i) {
      int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Allocated here, before the clock starts, as the event loop form does on accept.
      serverThreads.emplace_back([c, buf = std::vector<char>(4 * kChunk)]() mutable {
        for (;;) {
          ssize_t n = read(c, buf.data(), buf.size());
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            ssize_t w = send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
        close(c);
      });
    }
  });
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) fds.push_back(connectBlocking(port));
  acceptor.join();
  uint64_t each = kTotalBytes / static_cast<uint64_t>(conns);
  double start = nowSec(), cpu0 = cpuSec();
  std::vector<std::thread> clientThreads;
  for (int fd : fds) {
    clientThreads.emplace_back([fd, each] {
      static char out[kChunk];
      for (uint64_t sent = 0; sent < each;) {
        ssize_t w = send(fd, out, static_cast<size_t>(std::min<uint64_t>(kChunk, each - sent)), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<uint64_t>(w);
      }
    });
    clientThreads.emplace_back([fd, each] {
      std::vector<char> in(kChunk);
      for (uint64_t got = 0; got < each;) {
        ssize_t n = read(fd, in.data(), in.size());
        if (n <= 0) return;
        got += static_cast<uint64_t>(n);
      }
    });
  }
  for (auto& t : clientThreads) t.join();
  double secs = nowSec() - start;
  gCpuShare = (cpuSec() - cpu0) / secs;
  for (int fd : fds) close(fd);
  for (auto& t : serverThreads) t.join();
  close(ls);
  return static_cast<double>(kTotalBytes) / (1 << 20) / secs;
}

}  // namespace

int main() {
  raiseFdLimit();
  setLogLevel(LogLevel::Warn);  // keep the figures alone on the output
  // Both forms get the same two cores: the loop form uses one thread per
  // side, the blocking form a thread per connection and direction; without
  // a shared budget the comparison would measure core count, not overhead.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  CPU_SET(1 % std::max(1u, std::thread::hardware_concurrency()), &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  std::printf("pinned to 2 CPUs; %llu MiB per run, best of 5\n", static_cast<unsigned long long>(kTotalBytes >> 20));
  double worst = 1e9;
  for (int conns : {1, 100}) {
    double bestLoop = 0, bestBlocking = 0, loopCpu = 0, blockingCpu = 0;
    for (int round = 0; round < 5; ++round) {  // best of five against scheduling noise
      double l = runLoop(conns);
      if (l > bestLoop) bestLoop = l, loopCpu = gCpuShare;
      double b = runBlocking(conns);
      if (b > bestBlocking) bestBlocking = b, blockingCpu = gCpuShare;
    }
    double ratio = bestLoop / bestBlocking;
    std::printf("%3d connection(s): event loop %.0f MiB/s (%.2f CPUs busy), blocking %.0f MiB/s (%.2f CPUs busy), ratio %.2f\n",
                conns, bestLoop, loopCpu, bestBlocking, blockingCpu, ratio);
    worst = std::min(worst, ratio);
  }
  std::printf("ratio (event loop / blocking, worst case): %.2f\n", worst);
  return 0;
}
