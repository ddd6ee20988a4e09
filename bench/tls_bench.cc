// TLS through TlsDialer/TlsStream against a local HTTPS server.
//   tls_bench get <port> <path> <ca.pem> [rounds]   bulk download; MB/s of the best round
//   tls_bench handshakes <port> <ca.pem> <seconds>   full handshakes per second, one at a time
//   tls_bench records <record bytes> <MiB>            in process: decrypting a download sent in
//                                                     records of that size; MiB/s of the reads
// The server is 127.0.0.1, verified as "localhost". bench/tls_bench.sh runs
// the first two beside curl and openssl s_time on the same nginx and prints
// the ratios; bench/tls_record_bench.sh counts the instructions of the third
// under callgrind (only clientDrain is collected, without the copy its
// memory socket stands for, benchInnerCopy).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/resolver.h"
#include "core/tcp_dialer.h"
#include "qutls/qutls.h"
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

// The copy a socket read does in the kernel: left out of the count.
__attribute__((noinline)) void benchInnerCopy(void* to, const void* from, size_t n) { std::memcpy(to, from, n); }

// The client's socket, in memory: what the server sent waits in `wire`.
class MemorySocket final : public Stream {
 public:
  IoResult read(void* buf, size_t len) override {
    size_t n = std::min(len, wire.size() - pos);
    if (n == 0) return IoResult::fail(Error::Again);
    benchInnerCopy(buf, wire.data() + pos, n);
    pos += n;
    if (pos == wire.size()) {
      wire.clear();
      pos = 0;
    }
    return IoResult::ok(n);
  }
  IoResult write(const void* data, size_t len) override {
    sent.append(static_cast<const char*>(data), len);
    return IoResult::ok(len);
  }
  Error shutdownWrite() override { return Error::Ok; }
  std::string wire;
  size_t pos = 0;
  std::string sent;
};

// Reads until the stream has nothing more, as the relay does with its
// 64 KiB buffer; answers the plaintext bytes.
__attribute__((noinline)) uint64_t clientDrain(Stream& s, uint8_t* buf, size_t cap) {
  uint64_t total = 0;
  while (true) {
    IoResult r = s.read(buf, cap);
    if (!r.isOk()) return total;
    total += r.bytes;
  }
}

// Moves the server's output onto the client's wire.
void serverOutput(qutls_conn* srv, MemorySocket& sock) {
  uint8_t chunk[16384];
  size_t n = 0;
  while (qutls_conn_take_output(srv, chunk, sizeof(chunk), &n) == 0 && n > 0)
    sock.wire.append(reinterpret_cast<char*>(chunk), n);
}

int records(size_t recordBytes, uint64_t mib) {
  qutls_cert* ca = qutls_ca_generate("bench", 1);
  qutls_ctx* sctx = ca ? qutls_ctx_new_mitm(ca, "http/1.1", 4, 30) : nullptr;
  qutls_config cc{};
  cc.alpn = "http/1.1";
  cc.insecure = 1;
  qutls_ctx* cctx = qutls_ctx_new(&cc);
  if (!sctx || !cctx) return 1;
  qutls_conn* srv = qutls_conn_new(sctx);
  auto owned = std::make_unique<MemorySocket>();
  MemorySocket& sock = *owned;
  auto tls = std::make_unique<TlsStream>(std::move(owned), cctx, "bench.test", "");
  Error hs = Error::Again;
  for (int i = 0; i < 20 && hs == Error::Again; ++i) {
    hs = tls->handshake();
    size_t fed = 0;
    if (!sock.sent.empty()) qutls_conn_feed(srv, reinterpret_cast<const uint8_t*>(sock.sent.data()), sock.sent.size(), &fed);
    sock.sent.clear();
    qutls_conn_handshake(srv);
    serverOutput(srv, sock);
  }
  if (hs != Error::Ok || !qutls_conn_handshake_done(srv)) {
    std::fprintf(stderr, "handshake failed: %s\n", tls->lastError().c_str());
    return 1;
  }
  std::vector<uint8_t> plain(recordBytes, 'x');
  std::vector<uint8_t> buf(65536);
  const uint64_t want = mib << 20;
  // A few MiB of records at a time, then the client reads them all.
  const uint64_t batch = std::max<uint64_t>(recordBytes, 4u << 20);
  uint64_t sent = 0, got = 0;
  double seconds = 0;
  while (sent < want) {
    for (uint64_t b = 0; b < batch && sent < want; b += recordBytes, sent += recordBytes) {
      size_t n = 0;
      qutls_conn_write(srv, plain.data(), plain.size(), &n);
    }
    serverOutput(srv, sock);
    auto t0 = Clock::now();
    got += clientDrain(*tls, buf.data(), buf.size());
    seconds += secondsSince(t0);
  }
  if (got != sent) {
    std::fprintf(stderr, "read %llu of %llu bytes\n", (unsigned long long)got, (unsigned long long)sent);
    return 1;
  }
  std::printf("%.1f\n", double(got) / 1048576 / seconds);
  tls.reset();
  qutls_conn_free(srv);
  qutls_ctx_free(cctx);
  qutls_ctx_free(sctx);
  qutls_cert_free(ca);
  return 0;
}

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  // Records hold 1 to 16,384 bytes of plaintext.
  if (argc == 4 && std::string(argv[1]) == "records" && std::atoi(argv[2]) > 0 && std::atoi(argv[2]) <= 16384)
    return records(size_t(std::atoi(argv[2])), uint64_t(std::atoi(argv[3])));
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: tls_bench get <port> <path> <ca.pem> [rounds] | handshakes <port> <ca.pem> <seconds>"
                 " | records <record bytes> <MiB>\n");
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
