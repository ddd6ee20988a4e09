// Short requests one after another over one HTTP/3 connection (H3Session on
// QuicConnection), each body read when the stream reports it, as a pooled
// connection carries them. A request that gets no end within 10 s counts as
// stalled and ends the run. Driven by bench/soak_bench.sh.
// Prints: <requests answered> <stalled> <seconds> <req/s of the first quarter> <req/s of the last quarter>
// Usage: soak_bench <ip> <port> <ca.pem> <path> <count>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/udp_socket.h"
#include "transport/quic/h3_session.h"
#include "transport/quic/h3_stream.h"
#include "qutls/qutls.h"

using namespace quor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kStallMs = 10000;

struct Run {
  Run(EventLoop& l, std::shared_ptr<H3Session> s, HttpRequest g, int n)
      : loop(l), session(std::move(s)), get(std::move(g)), count(n) {}
  EventLoop& loop;
  std::shared_ptr<H3Session> session;
  HttpRequest get;
  int count;
  int answered = 0;
  int stalled = 0;
  std::vector<Clock::time_point> ends;
  std::unique_ptr<H3Stream> stream;
  uint64_t timer = 0;

  void next() {
    if (answered >= count) {
      loop.stop();
      return;
    }
    stream = session->openStream(get);
    if (!stream) {
      std::fprintf(stderr, "request %d refused\n", answered);
      stalled = count - answered;
      loop.stop();
      return;
    }
    timer = loop.addTimer(kStallMs, [this] {
      timer = 0;
      stalled = count - answered;
      loop.stop();
    });
    stream->setReadyCallback([this](uint32_t) {
      static uint8_t buf[1 << 16];
      for (;;) {
        IoResult r = stream->read(buf, sizeof(buf));
        if (r.error == Error::Again) return;
        if (r.error == Error::Ok) continue;
        if (r.error != Error::Eof || stream->status() != 200) {
          std::fprintf(stderr, "request %d ended with %s, status %d\n", answered,
                       std::string(errorName(r.error)).c_str(), stream->status());
          stalled = count - answered;
          loop.stop();
          return;
        }
        loop.cancelTimer(timer);
        timer = 0;
        ++answered;
        ends.push_back(Clock::now());
        stream->setInterest(0);
        // Not from inside the stream's own callback.
        loop.post([this] {
          stream.reset();
          next();
        });
        return;
      }
    });
    stream->setInterest(Event::Readable);
  }
};

double rate(const std::vector<Clock::time_point>& t, size_t from, size_t to, Clock::time_point start) {
  if (to <= from || to > t.size()) return 0;
  Clock::time_point a = from == 0 ? start : t[from - 1];
  double secs = std::chrono::duration<double>(t[to - 1] - a).count();
  return secs > 0 ? static_cast<double>(to - from) / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: soak_bench <ip> <port> <ca.pem> <path> <count>\n");
    return 2;
  }
  std::ifstream in(argv[3]);
  std::stringstream ca;
  ca << in.rdbuf();
  std::string caText = ca.str();
  qutls_config cfg{};
  cfg.alpn = "h3";
  cfg.ca = caText.c_str();
  qutls_ctx* ctx = qutls_ctx_new_quic(&cfg);
  if (!ctx) {
    std::fprintf(stderr, "no QUIC TLS context\n");
    return 1;
  }
  auto loop = createEventLoop();
  // The pooled connections' own settings: an 8 MiB connection window that
  // the short bodies together exceed several times over.
  H3Settings s;
  Endpoint server = Endpoint::fromIp(argv[1], static_cast<uint16_t>(std::atoi(argv[2])), false);
  Error connected = Error::Again;
  auto session = H3Session::connect(*loop, UdpSocket::open(false, 0, false), server, ctx, "localhost", s,
                                    [&](Error e) {
                                      connected = e;
                                      loop->stop();
                                    });
  if (!session) return 1;
  loop->run();
  if (connected != Error::Ok) {
    std::fprintf(stderr, "connect failed: %s\n", std::string(errorName(connected)).c_str());
    return 1;
  }
  Run run{*loop, session, HttpRequest{"GET", "https", "localhost", argv[4], "", {}, false, std::nullopt},
          std::atoi(argv[5])};
  Clock::time_point start = Clock::now();
  run.next();
  loop->run();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  size_t quarter = run.ends.size() / 4;
  std::printf("%d %d %.3f %.1f %.1f\n", run.answered, run.stalled, secs, rate(run.ends, 0, quarter, start),
              rate(run.ends, run.ends.size() - quarter, run.ends.size(), start));
  run.stream.reset();
  run.session.reset();
  session.reset();
  loop.reset();
  qutls_ctx_free(ctx);
  return run.stalled == 0 ? 0 : 1;
}
