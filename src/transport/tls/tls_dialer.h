// TlsDialer: the Dialer that adds TLS over another dialer's stream. One TLS
// context per dialer (trust, profile, REALITY, ECH, session cache); each
// connection's handshake runs on the loop with a time-out before the caller
// gets the ready TlsStream. A rejected ECH offer is retried once with the
// server's retry configs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"

struct qutls_ctx;

namespace quor {

class TlsStream;

class TlsDialer final : public Dialer {
 public:
  struct Config {
    std::string sni;   // empty: the target's host name
    std::string alpn;  // comma list; empty: the profile's default
    std::string ca;    // PEM; empty: the system trust store
    bool insecure = false;
    int32_t handshakeTimeoutMs = 10000;
    bool reality = false;
    std::vector<uint8_t> realityPublicKey;  // 32 bytes
    std::vector<uint8_t> realityShortId;    // 0..8 bytes
    std::string fingerprint;
    std::vector<uint8_t> echConfigList;
    std::vector<uint8_t> pinSha256;  // SHA-256 of a certificate of the chain; empty: none
    // The protocol's servers end with close_notify: an end without it is a
    // cut (TlsStream::setTruncationIsError).
    bool truncationIsError = false;
  };

  TlsDialer(EventLoop& loop, Dialer& inner, Config config);
  ~TlsDialer() override;
  // The dialer quor's own https fetches use (DoH, rule sets): default
  // profile, verified against the process trust store, which holds the
  // profile's ca-file. Null when its context cannot be made.
  static std::unique_ptr<TlsDialer> overTrustStore(EventLoop& loop, Dialer& inner);
  TlsDialer(const TlsDialer&) = delete;
  TlsDialer& operator=(const TlsDialer&) = delete;

  void setName(const std::string& name);
  // Completes with the established TlsStream (as a Stream) or the error.
  void dial(const Endpoint& target, Completion done) override;

  bool hasContext() const { return ctx_ != nullptr; }
  const Config& config() const { return config_; }
  const std::string& tag() const { return tag_; }

 private:
  struct Pending {
    std::unique_ptr<TlsStream> stream;
    Completion done;
    uint64_t timer = 0;
    bool isVirtual = false;
    Socket sock = kInvalidSocket;
    Endpoint target;
    std::string serverName;
    bool retry = false;
  };

  void dialOnce(const Endpoint& target, Completion done, bool isRetry);
  void onInnerDialed(Result<StreamPtr> r, const Endpoint& target, bool isRetry, const std::string& serverName,
                     const std::string& sessionKey, Completion done);
  void onReady(uint64_t id);
  void finish(uint64_t id, Error result);
  void stopReadiness(Pending& p);
  void report(const TlsStream& stream, const Endpoint& target, const std::string& serverName, Error e);

  EventLoop& loop_;
  Dialer& inner_;
  Config config_;
  std::string tag_;
  qutls_ctx* ctx_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t nextId_ = 1;
  std::map<uint64_t, Pending> pending_;
};

}  // namespace quor
