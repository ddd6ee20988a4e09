// TLS through TlsDialer/TlsStream against a local HTTPS server.
//   tls_bench get <port> <path> <ca.pem> [rounds]   bulk download; MB/s of the best round
//   tls_bench handshakes <port> <ca.pem> <seconds>   full handshakes per second, one at a time
// The server is 127.0.0.1, verified as "localhost". bench/tls_bench.sh runs
// both beside curl and openssl s_time on the same nginx and prints the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/event_loop.h"
#include "core/resolver.h"
#include "core/tcp_dialer.h"
#include "transport/tls/tls_dialer.h"
#include "transport/tls/tls_stream.h"

using namespace quor;

namespace {

class Loopback final : public Resolver {
 public:
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    done(std::vector<Endpoint>{Endpoint{std::string(host), "127.0.0.1", port, false}});
  }
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

StreamPtr dialOne(EventLoop& loop, TlsDialer& tls, uint16_t port) {
  std::optional<Result<StreamPtr>> got;
  tls.dial(Endpoint::fromHost("localhost", port), [&](Result<StreamPtr> r) {
    got.emplace(std::move(r));
    loop.stop();
  });
  if (!got) loop.run();
  if (!got->hasValue()) {
    std::fprintf(stderr, "dial failed: %s\n", std::string(errorName(got->error())).c_str());
    std::exit(1);
  }
  return got->take();
}

// Sends a GET and reads the whole response (the server closes after it).
uint64_t fetch(EventLoop& loop, Stream& s, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  size_t off = 0;
  uint64_t total = 0;
  static char buf[1 << 16];
  bool done = false;
  auto step = [&] {
    while (off < req.size()) {
      IoResult w = s.write(req.data() + off, req.size() - off);
      if (!w.isOk()) break;
      off += w.bytes;
    }
    s.flush();
    while (true) {
      IoResult r = s.read(buf, sizeof(buf));
      if (r.isOk()) {
        total += r.bytes;
        continue;
      }
      if (r.error != Error::Again) done = true;
      break;
    }
    if (done) loop.stop();
  };
  step();
  if (!done) {
    loop.watch(s.pollHandle(), Event::Readable, [&](Socket, uint32_t) { step(); });
    loop.run();
    loop.unwatch(s.pollHandle());
  }
  return total;
}

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: tls_bench get <port> <path> <ca.pem> [rounds] | handshakes <port> <ca.pem> <seconds>\n");
    return 2;
  }
  std::string mode = argv[1];
  uint16_t port = uint16_t(std::atoi(argv[2]));
  auto loop = createEventLoop();
  Loopback resolver;
  TcpDialer tcp(*loop, resolver);
  TlsDialer::Config cfg;
  cfg.alpn = "http/1.1";
  cfg.ca = slurp(mode == "get" ? argv[4] : argv[3]);
  TlsDialer tls(*loop, tcp, cfg);
  if (!tls.hasContext()) return 1;

  if (mode == "get") {
    int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
    double best = 0;
    for (int i = 0; i < rounds; ++i) {
      StreamPtr s = dialOne(*loop, tls, port);
      auto t0 = Clock::now();
      uint64_t bytes = fetch(*loop, *s, argv[3]);
      double mbps = double(bytes) / 1e6 / secondsSince(t0);
      if (mbps > best) best = mbps;
    }
    std::printf("%.1f\n", best);
    return 0;
  }
  double seconds = std::atof(argv[4]);
  auto t0 = Clock::now();
  uint64_t n = 0;
  while (secondsSince(t0) < seconds) {
    StreamPtr s = dialOne(*loop, tls, port);
    ++n;
  }
  std::printf("%.1f\n", double(n) / secondsSince(t0));
  return 0;
}
