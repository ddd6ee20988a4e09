#include "transport/tls/tls_dialer.h"

#include "core/dial_failure.h"
#include "core/log.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_stream.h"

namespace quor {

TlsDialer::TlsDialer(EventLoop& loop, Dialer& inner, Config config)
    : loop_(loop), inner_(inner), config_(std::move(config)), tag_(config_.reality ? "[reality]" : "[tls]") {
  qutls_config c{};
  c.alpn = config_.alpn.empty() ? nullptr : config_.alpn.c_str();
  c.ca = config_.ca.empty() ? nullptr : config_.ca.c_str();
  c.insecure = config_.insecure ? 1 : 0;
  c.fingerprint = config_.fingerprint.empty() ? nullptr : config_.fingerprint.c_str();
  if (!config_.echConfigList.empty()) {
    c.ech = config_.echConfigList.data();
    c.ech_len = config_.echConfigList.size();
  }
  c.pin = config_.pinSha256.size() == 32 ? config_.pinSha256.data() : nullptr;
  static constexpr uint8_t kRealityVersion[3] = {1, 8, 1};
  qutls_reality reality{};
  if (config_.reality) {
    if (config_.realityPublicKey.size() != 32) {
      logError("[reality] public-key must be 32 bytes (got {}), ctx creation failed", config_.realityPublicKey.size());
      return;
    }
    reality.public_key = config_.realityPublicKey.data();
    reality.short_id = config_.realityShortId.empty() ? nullptr : config_.realityShortId.data();
    reality.short_id_len = uint32_t(config_.realityShortId.size());
    reality.version = kRealityVersion;
    c.reality = &reality;
  }
  ctx_ = qutls_ctx_new(&c);
  if (!ctx_) logError("[tls] failed to create TLS ctx (bad cert/CA/REALITY/ECH config?)");
  // With a pin the certificate is still checked, against the pin.
  if (config_.insecure && config_.pinSha256.empty()) logWarn("[tls] insecure=true: server certificate not verified, for testing only!");
}

TlsDialer::~TlsDialer() {
  *alive_ = false;
  for (auto& [id, p] : pending_) {
    stopReadiness(p);
    loop_.cancelTimer(p.timer);
  }
  pending_.clear();
  qutls_ctx_free(ctx_);
}

std::unique_ptr<TlsDialer> TlsDialer::overTrustStore(EventLoop& loop, Dialer& inner) {
  auto d = std::make_unique<TlsDialer>(loop, inner, Config{});
  if (!d->hasContext()) d.reset();
  return d;
}

void TlsDialer::setName(const std::string& name) {
  const char* kind = config_.reality ? "reality" : "tls";
  tag_ = name.empty() ? fmt::format("[{}]", kind) : fmt::format("[{} '{}']", kind, name);
  if (config_.reality && ctx_) logDebug("{} TLS ctx ready (TLS1.3 + REALITY auth)", tag_);
}

void TlsDialer::dial(const Endpoint& target, Completion done) {
  if (!ctx_) {
    done(Error::Config);
    return;
  }
  dialOnce(target, std::move(done), false);
}

void TlsDialer::dialOnce(const Endpoint& target, Completion done, bool isRetry) {
  // A bare-address target is verified against its address (and sends no SNI).
  std::string serverName = !config_.sni.empty() ? config_.sni : !target.host.empty() ? target.host : target.ip;
  std::string sessionKey = serverName + "@" + target.toString();
  std::weak_ptr<bool> alive = alive_;
  inner_.dial(target, [this, alive, target, isRetry, serverName, sessionKey, done = std::move(done)](
                          Result<StreamPtr> r) mutable {
    auto a = alive.lock();
    if (!a || !*a) return;
    onInnerDialed(std::move(r), target, isRetry, serverName, sessionKey, std::move(done));
  });
}

void TlsDialer::onInnerDialed(Result<StreamPtr> r, const Endpoint& target, bool isRetry, const std::string& serverName,
                              const std::string& sessionKey, Completion done) {
  if (!r) {
    done(r.error());
    return;
  }
  auto stream = std::make_unique<TlsStream>(r.take(), ctx_, serverName, sessionKey);
  stream->setTag(tag_);
  stream->setTruncationIsError(config_.truncationIsError);
  if (!stream->hasConnection()) {
    done(Error::Config);
    return;
  }
  Error e = stream->handshake();
  if (e == Error::Ok) {
    logDebug("{} {} handshake done: {} alpn='{}'", tag_, target.toString(), stream->version(), stream->alpn());
    done(StreamPtr(std::move(stream)));
    return;
  }
  uint64_t id = nextId_++;
  Pending& p = pending_[id];
  p.stream = std::move(stream);
  p.done = std::move(done);
  p.target = target;
  p.serverName = serverName;
  p.retry = isRetry;
  if (e != Error::Again) {
    finish(id, e);
    return;
  }
  p.isVirtual = p.stream->isVirtual();
  uint32_t bits = p.stream->pending();
  std::weak_ptr<bool> alive = alive_;
  if (p.isVirtual) {
    p.stream->setReadyCallback([this, alive, id](uint32_t) {
      if (auto a = alive.lock(); a && *a) onReady(id);
    });
    p.stream->setInterest(bits);
  } else {
    p.sock = p.stream->pollHandle();
    if (loop_.watch(p.sock, bits, [this, alive, id](Socket, uint32_t) {
          if (auto a = alive.lock(); a && *a) onReady(id);
        }) != Error::Ok) {
      p.sock = kInvalidSocket;
      finish(id, Error::Io);
      return;
    }
  }
  p.timer = loop_.addTimer(uint32_t(config_.handshakeTimeoutMs), [this, alive, id] {
    auto a = alive.lock();
    if (!a || !*a) return;
    if (auto it = pending_.find(id); it != pending_.end()) it->second.timer = 0;
    finish(id, Error::Timeout);
  });
}

void TlsDialer::onReady(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  Error e = p.stream->handshake();
  if (e != Error::Again) {
    finish(id, e);
    return;
  }
  uint32_t bits = p.stream->pending();
  if (p.isVirtual) {
    p.stream->setInterest(bits);
  } else {
    loop_.modify(p.sock, bits);
  }
}

void TlsDialer::stopReadiness(Pending& p) {
  if (!p.stream) return;
  if (p.isVirtual) {
    p.stream->setInterest(p.stream->pending());
    p.stream->setReadyCallback(nullptr);
  } else if (p.sock != kInvalidSocket) {
    loop_.unwatch(p.sock);
    p.sock = kInvalidSocket;
  }
}

void TlsDialer::finish(uint64_t id, Error result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  stopReadiness(p);
  if (p.timer) loop_.cancelTimer(p.timer);
  if (result == Error::Ok) {
    logDebug("{} {} handshake done: {} alpn='{}'", tag_, p.target.toString(), p.stream->version(), p.stream->alpn());
    p.done(StreamPtr(std::move(p.stream)));
    return;
  }
  if (p.stream->echStatus() == 3) {
    std::vector<uint8_t> retry = p.stream->echRetryConfigs();
    if (!p.retry && !retry.empty() && qutls_ctx_set_ech_config(ctx_, retry.data(), retry.size()) == 0) {
      logInfo("{} ECH rejected, server provided new config, retrying {}", tag_, p.target.toString());
      p.stream.reset();
      dialOnce(p.target, std::move(p.done), true);
      return;
    }
    const char* why = retry.empty() ? ", server gave no new config"
                      : p.retry      ? ", still rejected after retry"
                                     : ", server's new config is unusable";
    logWarn("{} ECH rejected{} (will not fall back to cleartext SNI)", tag_, why);
  }
  report(*p.stream, p.target, p.serverName, result);
  p.done(result);
}

namespace {

// The words for a failed handshake, the dial's own where it knows more.
std::string handshakeFailureText(const TlsStream& stream, Error e, int32_t timeoutMs) {
  if (stream.realityFailed()) return "REALITY: the server is not this REALITY node";
  if (e == Error::Timeout) return fmt::format("TLS handshake timed out after {} ms", timeoutMs);
  if (e == Error::Closed) return "the server closed the connection during the TLS handshake";
  return stream.failureText(e);
}

}  // namespace

void TlsDialer::report(const TlsStream& stream, const Endpoint& target, const std::string& serverName, Error e) {
  setDialFailureReason(e, handshakeFailureText(stream, e, config_.handshakeTimeoutMs));
  if (stream.realityFailed()) {
    logWarn("{} {} sni={} auth failed: peer is not this REALITY node (alpn='{}'). Common causes: upstream proxy "
            "sniffing rewrote the target to the camouflage domain, wrong public-key/short-id, or connection hijacked",
            tag_, target.toString(), serverName, stream.alpn());
    return;
  }
  logDebug("{} {} handshake failed: {}", tag_, target.toString(), errorName(e));
}

}  // namespace quor
