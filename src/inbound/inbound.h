// A local listener that accepts clients, parses their proxy request and
// hands each connection on through its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint.h"
#include "core/error.h"
#include "core/listener.h"
#include "core/stream.h"

namespace quor {

class Inbound {
 public:
  // How the dial result reaches the client (a reply written on the stream).
  using Completion = std::function<void(Error, Stream&)>;
  using Handler = std::function<void(const Endpoint& target, StreamPtr client, std::string_view inbound,
                                     Completion done, std::vector<uint8_t> preface)>;

  virtual ~Inbound() = default;
  virtual Error start(Handler handler) = 0;
  virtual void stop() = 0;
  virtual std::string_view name() const = 0;
};

}  // namespace quor
