// The byte stream under the control channel: one client at a time, blocking
// calls that another thread can cut short with stop().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quor {

class CtlTransport {
 public:
  virtual ~CtlTransport() = default;
  // Blocks until a client connected; answers its number (never 0), or 0
  // when stopped or the wait failed. Numbers grow with every client.
  virtual uint64_t waitForClient() = 0;
  // Bytes read (> 0), 0 when the client has gone, -1 on failure or stop.
  virtual int32_t read(void* buf, size_t size) = 0;
  // Writes every byte to client `client`; false when that client is no
  // longer the one connected, on failure or stop.
  virtual bool write(uint64_t client, const void* data, size_t length) = 0;
  // Shuts client `client`'s connection down from any thread when it is
  // still the one connected: its reads end and its writes fail at once.
  virtual void hangUp(uint64_t client) = 0;
  // Ends the current client's connection so the next one can be accepted.
  virtual void disconnect() = 0;
  // Wakes every blocked call; every later call fails. Idempotent.
  virtual void stop() = 0;
  // Where the channel listens, as shown in log lines.
  virtual std::string where() const = 0;
};

// The platform's transport for `endpoint`, or null with the reason in error.
std::unique_ptr<CtlTransport> makeCtlTransport(std::string_view endpoint, std::string& error);

}  // namespace quor
