// The Dialer of the WebSocket transport: dials through the inner dialer
// (TCP, usually TLS), runs the opening handshake and answers with a ready
// WsStream. Destroying it drops every handshake in progress uncalled, also
// those whose inner dial has not answered yet.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "transport/ws/ws_stream.h"

namespace quor {

class WsDialer final : public Dialer {
 public:
  using Config = WsConfig;

  WsDialer(EventLoop& loop, Dialer& inner, Config config);
  ~WsDialer() override;
  WsDialer(const WsDialer&) = delete;
  WsDialer& operator=(const WsDialer&) = delete;

  void dial(const Endpoint& target, Completion done) override;

  const Config& config() const { return config_; }

 private:
  struct Handshake {
    std::unique_ptr<WsStream> stream;
    Completion done;
    uint64_t timerId = 0;
    bool isVirtual = false;
    Socket handle = kInvalidSocket;
  };

  void onInnerDialed(Result<StreamPtr> r, Config config, Completion done);
  void progress(uint64_t id);
  void finishHandshake(uint64_t id, Error result);
  void unregister(Handshake& h);
  uint32_t handshakeInterest(const Handshake& h) const { return h.stream->pending() | Event::Readable; }

  EventLoop& loop_;
  Dialer& inner_;
  Config config_;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Handshake>> handshakes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The Host value a dial uses when the configuration names none.
std::string wsHostFor(const Endpoint& target);

}  // namespace quor
