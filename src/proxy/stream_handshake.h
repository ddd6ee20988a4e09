// Handshakes that run over a freshly dialed stream before it is handed to
// the caller (HTTP CONNECT, SOCKS5): a table of the ones in progress keyed by
// id, each driven by readiness and bounded by a one-shot timer. Callbacks
// carry only the table and the id, so a late event finds nothing; the table's
// destruction unregisters everything and calls no completion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "core/stream.h"

namespace quor {

class StreamHandshake {
 public:
  virtual ~StreamHandshake() = default;
  // Ok when done, Again to wait for interest(), anything else a failure.
  virtual Error step() = 0;
  virtual uint32_t interest() const = 0;
};

class HandshakeTable {
 public:
  // Called once for a failed handshake before its completion; first is true
  // when the very first step failed (nothing was registered yet).
  using Report = std::function<void(Error, StreamHandshake&, bool first)>;

  HandshakeTable(EventLoop& loop, uint32_t timeoutMs, std::function<void()> onTimeout)
      : loop_(loop), timeoutMs_(timeoutMs), onTimeout_(std::move(onTimeout)) {}
  ~HandshakeTable();
  HandshakeTable(const HandshakeTable&) = delete;
  HandshakeTable& operator=(const HandshakeTable&) = delete;

  // Runs the first step at once; on Again registers the stream and arms the
  // timer. done receives the stream, positioned after the handshake, or the error.
  void start(StreamPtr stream, std::unique_ptr<StreamHandshake> handshake, Dialer::Completion done, Report report);

  // Dial completions check it: false once the owner is gone.
  std::shared_ptr<bool> alive() const { return alive_; }
  size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    StreamPtr stream;
    std::unique_ptr<StreamHandshake> handshake;
    Dialer::Completion done;
    Report report;
    uint64_t timer = 0;
    bool isVirtual = false;
    Socket socket = kInvalidSocket;
  };

  void onReady(uint64_t id);
  void finish(uint64_t id, Error e);
  void unregister(Pending& p);

  EventLoop& loop_;
  uint32_t timeoutMs_;
  std::function<void()> onTimeout_;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor
