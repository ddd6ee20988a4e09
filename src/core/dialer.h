// Makes streams (Dialer) and datagrams (PacketDialer) to a target. The
// completion runs at most once, on the loop thread; a dialer destroyed
// mid-attempt drops it uncalled.
#pragma once

#include <functional>

#include "core/datagram.h"
#include "core/endpoint.h"
#include "core/result.h"
#include "core/stream.h"

namespace quor {

class Dialer {
 public:
  using Completion = std::function<void(Result<StreamPtr>)>;
  virtual ~Dialer() = default;
  virtual void dial(const Endpoint& target, Completion done) = 0;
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
