// HTTP/2 requests per second of one H2Session against nghttpd (cleartext,
// prior knowledge), beside h2load against the same server with the same
// shape: one connection, the same number of requests in flight, the same
// small file. Alternates the two over several rounds and keeps the best of
// each. Prints both figures, the ratio last.
// Usage: h2_bench [requests per round] [in flight] [rounds]   (needs nghttpd and h2load)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "core/log.h"
#include "core/tcp_stream.h"
#include "transport/http/h2_session.h"
#include "transport/http/h2_stream.h"

using namespace quor;

namespace {

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connected non-blocking socket to 127.0.0.1:port, or -1.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// h2load's "finished in Xs, Y req/s" figure, 0 when it did not run.
double runH2load(uint16_t port, int requests, int inFlight) {
  std::string cmd = "h2load -n " + std::to_string(requests) + " -c 1 -m " + std::to_string(inFlight) +
                    " http://127.0.0.1:" + std::to_string(port) + "/small 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rps = 0;
  int ok = 0;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    auto at = s.find("finished in ");
    if (at != std::string::npos) {
      auto comma = s.find(", ", at);
      if (comma != std::string::npos) rps = std::atof(s.c_str() + comma + 2);
    }
    if (s.find("requests: ") != std::string::npos) std::sscanf(s.c_str(), "requests: %*d total, %*d started, %d done", &ok);
  }
  pclose(p);
  return ok == requests ? rps : 0;
}

// Our client: keeps inFlight GETs open on one session until requests are done.
double runOurs(EventLoop& loop, uint16_t port, int requests, int inFlight) {
  int fd = connectTo(port);
  if (fd < 0) return 0;
  H2Settings st;
  st.pingIntervalMs = 0;
  auto session = H2Session::create(loop, std::make_unique<TcpStream>(fd), st);
  if (!session) return 0;
  HttpRequest req{"GET", "http", "127.0.0.1:" + std::to_string(port), "/small", "", {}, false, std::nullopt};
  req.headers.add("user-agent", "h2_bench");

  struct Slot {
    std::unique_ptr<H2Stream> stream;
  };
  int started = 0, done = 0, failed = 0;
  std::vector<Slot> slots(static_cast<size_t>(inFlight));
  std::function<void(size_t)> start = [&](size_t i) {
    if (started >= requests) {
      slots[i].stream.reset();
      return;
    }
    ++started;
    slots[i].stream = session->openStream(req);
    if (!slots[i].stream) {
      if (++failed == 1) std::fprintf(stderr, "session refused a request (usable %d)\n", session->isUsable());
      return;
    }
    H2Stream* s = slots[i].stream.get();
    s->setReadyCallback([&, i, s](uint32_t) {
      char buf[16384];
      while (true) {
        IoResult r = s->read(buf, sizeof buf);
        if (r.error == Error::Again) return;
        if (r.error != Error::Ok) {
          if (r.error != Error::Eof || s->status() != 200) {
            if (++failed == 1)
              std::fprintf(stderr, "request failed: %s, status %d\n", std::string(errorName(r.error)).c_str(),
                           s->status());
          }
          ++done;
          // A finished stream stays readable: no more callbacks for it. The
          // slot gets its next request from the loop, outside this callback.
          s->setInterest(0);
          loop.post([&, i] { start(i); });
          return;
        }
      }
    });
    s->setInterest(Event::Readable);
  };
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < slots.size(); ++i) start(i);
  std::function<void()> check = [&] {
    if (done >= requests || failed > 0 || !session->isUsable())
      loop.stop();
    else
      loop.addTimer(1, check);
  };
  loop.addTimer(1, check);
  loop.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  slots.clear();
  session->killAll(Error::Closed);
  return (failed == 0 && done >= requests) ? requests / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 100000;
  int inFlight = argc > 2 ? std::atoi(argv[2]) : 100;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (std::system("command -v nghttpd >/dev/null && command -v h2load >/dev/null") != 0) {
    std::fprintf(stderr, "nghttpd (nghttp2-server) and h2load (nghttp2-client) are required\n");
    return 2;
  }
  setLogLevel(getenv("H2_BENCH_DEBUG") ? LogLevel::Debug : LogLevel::Warn);
  char dir[] = "/tmp/quor-h2bench-XXXXXX";
  std::string docs = mkdtemp(dir);
  std::ofstream(docs + "/small") << std::string(128, 'x');

  uint16_t port = freePort();
  pid_t server = fork();
  if (server == 0) {
    std::string p = std::to_string(port);
    // The server's stream limit above what either client keeps open: a new
    // stream can reach nghttpd before it has retired the one it replaces.
    execlp("nghttpd", "nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", docs.c_str(), "-m",
           std::to_string(inFlight * 2).c_str(), p.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto loop = createEventLoop();
  runOurs(*loop, port, requests / 10, inFlight);  // warm-up
  runH2load(port, requests / 10, inFlight);
  double best = 0, bestH2load = 0;
  for (int r = 0; r < rounds; ++r) {
    double a = runOurs(*loop, port, requests, inFlight);
    double b = runH2load(port, requests, inFlight);
    std::printf("round %d: quor %.0f req/s, h2load %.0f req/s\n", r + 1, a, b);
    std::fflush(stdout);
    best = std::max(best, a);
    bestH2load = std::max(bestH2load, b);
  }
  ::kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::system(("rm -rf " + docs).c_str());
  std::printf("requests %d, in flight %d, one connection, best of %d rounds\n", requests, inFlight, rounds);
  std::printf("quor H2Session: %.0f req/s\n", best);
  std::printf("h2load:         %.0f req/s\n", bestH2load);
  std::printf("ratio quor/h2load: %.2f\n", bestH2load > 0 ? best / bestH2load : 0.0);
  return best > 0 && bestH2load > 0 ? 0 : 1;
}
