// Accepts streams and hands each one, owned, to its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/stream.h"

namespace quor {

class Listener {
 public:
  using Handler = std::function<void(StreamPtr)>;

  virtual ~Listener() = default;
  // Begins accepting; a later call only replaces the handler.
  virtual void start(Handler handler) = 0;
  // The port actually bound.
  virtual uint16_t port() const = 0;
};

using ListenerPtr = std::unique_ptr<Listener>;

}  // namespace quor
