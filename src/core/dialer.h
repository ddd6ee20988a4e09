// Makes streams (Dialer) and datagrams (PacketDialer) to a target. The
// completion runs at most once, on the loop thread; a dialer destroyed
// mid-attempt drops it uncalled.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/datagram.h"
#include "core/endpoint.h"
#include "core/result.h"
#include "core/stream.h"

namespace quor {

class Dialer {
 public:
  using Completion = std::function<void(Result<StreamPtr>)>;
  Dialer();
  // A copy is another dialer: a serial of its own and no destroy hooks.
  Dialer(const Dialer&);
  Dialer& operator=(const Dialer&) { return *this; }
  virtual ~Dialer();
  virtual void dial(const Endpoint& target, Completion done) = 0;

  // Unique for the whole run and never reused, unlike the object's address,
  // so connections pooled per dialer cannot reach a later dialer that happens
  // to occupy the same memory.
  uint64_t serial() const { return serial_; }
  // Runs `hook` when the dialer is destroyed (on the loop thread), so
  // connections made through it can be closed with it. Answers an id for
  // removeDestroyHook, for a holder that goes first.
  uint64_t addDestroyHook(std::function<void()> hook);
  void removeDestroyHook(uint64_t id);

 private:
  uint64_t serial_;
  uint64_t nextHookId_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> destroyHooks_;
};

class PacketDialer {
 public:
  using Completion = std::function<void(Result<DatagramPtr>)>;
  virtual ~PacketDialer() = default;
  virtual void dial(const Endpoint& target, Completion done) = 0;
  // Whether datagrams sent this way can carry QUIC.
  virtual bool suitsQuic() const = 0;
};

}  // namespace quor
