#include "diag/trace_dialer.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "core/error.h"
#include "core/interface_table.h"
#include "core/ip_addr.h"
#include "core/stream.h"

namespace quor::diag {

namespace {

const char* kindName(uint32_t kind) { return kind == 0 ? "Socket" : kind == 1 ? "Chain" : "TLS"; }

InterfaceTable& threadInterfaces() {
  thread_local InterfaceTable table;
  return table;
}

// The peer and local endpoints of a connected socket.
void socketEnds(Socket s, std::string& peer, std::string& local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    peer = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).toString();
  ss = {};
  len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    local = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).ip;
}

void onDialed(Context& ctx, uint32_t kind, const std::string& label, const std::string& target, uint64_t t0Us,
              Result<StreamPtr> r, Dialer::Completion& done) {
  double m = elapsedMsSince(t0Us);
  if (r) {
    if (kind == TraceDialer::kSocket) {
      ctx.connectMs = static_cast<uint32_t>(m);
      ctx.connectedAtUs = monotonicUs();
      std::string peer, local;
      Socket s = r.value()->socket();
      if (s != kInvalidSocket) {
        socketEnds(s, peer, local);
        ctx.iface = local.empty() ? std::string() : threadInterfaces().find(local);
      }
      ctx.address = peer;
      ctx.log("info", fmt::format("[Socket] Connected to address {} in {:.1f} ms, bound to {}{}",
                                  peer.empty() ? target : peer, m, ctx.iface.empty() ? local : ctx.iface,
                                  ctx.iface.empty() ? std::string() : " (" + local + ")"));
    } else if (kind == TraceDialer::kChain) {
      ctx.connectMs = static_cast<uint32_t>(m);
      ctx.connectedAtUs = monotonicUs();
      ctx.log("info", fmt::format("[Chain] Connected to {} through '{}' in {:.1f} ms", target, label, m));
    } else {
      uint64_t now = monotonicUs();
      double h = ctx.connectedAtUs != 0 && ctx.connectedAtUs <= now
                     ? static_cast<double>(now - ctx.connectedAtUs) / 1000.0
                     : m;
      ctx.handshakeMs = static_cast<uint32_t>(h);
      ctx.log("info", fmt::format("[TLS] Handshake completed in {:.1f} ms ({})", h, label));
    }
    done(std::move(r));
    return;
  }
  Error e = r.error();
  ctx.log("error", fmt::format("[{}] Failed to connect {}: {} ({:.1f} ms)", kindName(kind), target, errorName(e), m));
  if (ctx.failure.empty()) {
    std::string word = e == Error::Timeout ? std::string("timed out") : "failed: " + std::string(errorName(e));
    double s = m / 1000.0;
    if (kind == TraceDialer::kSocket)
      ctx.failure = fmt::format("TCP connection to {} {} ({:.1f} s)", target, word, s);
    else if (kind == TraceDialer::kChain)
      ctx.failure = fmt::format("connection to {} through '{}' {} ({:.1f} s)", target, label, word, s);
    else
      ctx.failure = fmt::format("{} handshake with {} {} ({:.1f} s)",
                                label.compare(0, 7, "REALITY") == 0 ? "REALITY" : "TLS", target, word, s);
  }
  done(std::move(r));
}

}  // namespace

TraceDialer::TraceDialer(Dialer& inner, std::shared_ptr<Context> context, uint32_t kind, std::string label,
                         Resolver* resolver)
    : inner_(inner), context_(std::move(context)), kind_(kind), label_(std::move(label)), resolver_(resolver) {}

void TraceDialer::dial(const Endpoint& target, Completion done) {
  uint64_t t0 = monotonicUs();
  uint8_t literal[16];
  bool v6 = false;
  // A host text that is an IP literal needs no lookup either.
  if (kind_ != kSocket || !resolver_ || !target.ip.empty() || target.host.empty() ||
      parseIp(target.host, literal, v6)) {
    dialInner(target, std::move(done), t0);
    return;
  }
  // The name is resolved once for the record only; the inner dialer
  // resolves it again itself, and a failure here does not stop the dial.
  resolver_->resolve(target.host, target.port,
                     [this, alive = alive_, ctx = context_, target, done = std::move(done), t0](
                         Result<std::vector<Endpoint>> r) mutable {
                       if (!*alive) return;
                       double x = elapsedMsSince(t0);
                       if (r && !r.value().empty()) {
                         std::string joined;
                         for (const auto& e : r.value()) {
                           if (!joined.empty()) joined += ", ";
                           joined += e.ip;
                         }
                         ctx->resolveMs = static_cast<uint32_t>(x);
                         ctx->log("info", fmt::format("[DNS] {} resolved to {} in {:.1f} ms", target.host, joined, x));
                       } else {
                         std::string reason = r ? std::string("no address") : std::string(errorName(r.error()));
                         ctx->log("warn", fmt::format("[DNS] Failed to resolve {}: {}", target.host, reason));
                       }
                       dialInner(target, std::move(done), monotonicUs());
                     });
}

void TraceDialer::dialInner(const Endpoint& target, Completion done, uint64_t t0Us) {
  std::string text = target.toString();
  if (kind_ == kSocket)
    context_->log("info", fmt::format("[Socket] Connecting to {}", text));
  else if (kind_ == kChain)
    context_->log("info", fmt::format("[Chain] Connecting to {} through '{}'", text, label_));
  inner_.dial(target, [ctx = context_, kind = kind_, label = label_, text, t0Us,
                       done = std::move(done)](Result<StreamPtr> r) mutable {
    onDialed(*ctx, kind, label, text, t0Us, std::move(r), done);
  });
}

}  // namespace quor::diag
