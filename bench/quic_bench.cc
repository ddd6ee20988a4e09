// Bulk download over one HTTP/3 stream (H3Session on QuicConnection): GETs a
// path from host:port, counts the body and prints MB/s. Driven by
// bench/quic_bench.sh, which runs ngtcp2's example client on the same path.
// Usage: quic_bench <ip> <port> <ca.pem> <path> [stream-window connection-window]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/event_loop.h"
#include "core/udp_socket.h"
#include "transport/quic/h3_session.h"
#include "transport/quic/h3_stream.h"
#include "qutls/qutls.h"

using namespace quor;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: quic_bench <ip> <port> <ca.pem> <path> [stream-window connection-window]\n");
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
  H3Settings s;
  s.keepAliveMs = 0;
  if (argc >= 7) {
    s.streamWindow = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    s.connectionWindow = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10));
  }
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
  HttpRequest get{"GET", "https", "localhost", argv[4], "", {}, false, std::nullopt};
  auto st = session->openStream(get);
  if (!st) return 1;
  uint64_t bytes = 0;
  Error end = Error::Again;
  auto t0 = std::chrono::steady_clock::now();
  static uint8_t buf[1 << 16];
  st->setReadyCallback([&](uint32_t) {
    for (;;) {
      IoResult r = st->read(buf, sizeof(buf));
      if (r.error == Error::Again) return;
      if (r.error != Error::Ok) {
        end = r.error;
        loop->stop();
        return;
      }
      bytes += r.bytes;
    }
  });
  st->setInterest(Event::Readable);
  loop->run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (end != Error::Eof || st->status() != 200) {
    std::fprintf(stderr, "download failed: status %d, %s\n", st->status(), std::string(errorName(end)).c_str());
    return 1;
  }
  std::printf("%.1f\n", static_cast<double>(bytes) / secs / 1e6);
  st.reset();
  session.reset();
  loop.reset();
  qutls_ctx_free(ctx);
  return 0;
}
