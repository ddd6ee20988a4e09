// A byte stream: a socket, a wrapper over another stream (TLS, a protocol),
// or a virtual stream whose readiness comes through its ready callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/endpoint.h"
#include "core/error.h"
#include "core/event_loop.h"
#include "core/socket_setup.h"

namespace quor {

class Stream {
 public:
  using ReadyCallback = std::function<void(uint32_t)>;

  virtual ~Stream() = default;

  // Ok with at least 1 byte, Again when nothing is there, Eof after the peer's end.
  virtual IoResult read(void* buf, size_t len) = 0;
  // May accept fewer bytes than offered; Again when nothing fits now.
  virtual IoResult write(const void* data, size_t len) = 0;
  // Half-closes the sending side; reading goes on.
  virtual Error shutdownWrite() = 0;
  // Pushes output the stream itself still holds.
  virtual Error flush() { return Error::Ok; }
  // Readable: decoded data is buffered inside; Writable: output still queued inside.
  virtual uint32_t pending() const { return 0; }
  // The own socket, or the wrapped stream's.
  virtual Socket socket() const { return kInvalidSocket; }
  // The socket whose readiness drives this stream.
  virtual Socket pollHandle() const { return socket(); }
  // True when readiness comes through the ready callback, not a watched socket.
  virtual bool isVirtual() const { return false; }
  virtual void setReadyCallback(ReadyCallback cb) {}
  virtual void setInterest(uint32_t events) {}
  // The coming close aborts the connection (a reset) instead of ending it.
  virtual void abortOnClose() { resetOnClose(socket()); }
  // Memory of the stream's own to read the next write's bytes into: a write
  // from the loan's start takes them where they are instead of copying. Empty
  // when there is none; the loan lasts until returnWriteBuffer or the next
  // borrow, and bytes past what a write took stay the loan's start.
  virtual std::span<uint8_t> borrowWriteBuffer() { return {}; }
  virtual void returnWriteBuffer() {}
  // False while a write would take little or nothing: a relay then waits for
  // writability before it reads anything for this stream, instead of
  // reading into memory of its own. A stream that says so reports itself
  // writable only once it has room again.
  virtual bool roomToWrite() const { return true; }
  // Received bytes lying in the stream's own memory, read without a copy:
  // fills `out` with up to out.size() pieces, in order and at most `max`
  // bytes together, and returns how many. 0 when none lie in place: read()
  // then says why (Again, Eof, a failure). The pieces stay valid until
  // consumeRead, read or the stream's end.
  virtual size_t peekRead(std::span<std::span<const uint8_t>> out, size_t max) { return 0; }
  // The first n bytes the last peekRead showed are taken, as a read of them.
  virtual void consumeRead(size_t n) {}
  // True when the stream is its socket and nothing more: no bytes buffered
  // and no framing of its own. A read that brought fewer bytes than asked
  // then took all there was, and a close ends it as a half-close would.
  virtual bool plainSocket() const { return false; }
  // The socket's own addresses when whoever made it already knew them
  // (false: ask the kernel).
  virtual bool knownPeer(Endpoint& out) const { return false; }
  virtual bool knownLocal(Endpoint& out) const { return false; }
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace quor
