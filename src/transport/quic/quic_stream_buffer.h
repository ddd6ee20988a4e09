// What a QUIC stream's owner reads and writes, shared by raw QUIC streams
// and HTTP/3 request streams: received bytes not yet read, accepted writes
// not yet acknowledged, and how the stream ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/error.h"

namespace quor {

class QuicConnection;

struct QuicStreamBuffer {
  std::vector<uint8_t> received;
  size_t readPos = 0;
  bool finReceived = false;  // also set by a reset
  bool closed = false;       // ngtcp2 closed the stream
  Error error = Error::Ok;
  std::deque<std::vector<uint8_t>> chunks;  // accepted writes, until acknowledged
  uint64_t baseOffset = 0;                  // stream offset of chunks.front()
  uint64_t endOffset = 0;                   // after the last written byte
  bool finRequested = false;
  // The peer stopped the stream (STOP_SENDING) while we still meant to
  // write: writes fail, and a writer waiting for room is woken to meet it.
  bool writeStopped = false;

  size_t unread() const { return received.size() - readPos; }
  // Drops the unread bytes; their credit is the caller's to return.
  void dropUnread();
  // Up to len unread bytes into buf. Their credit goes back through conn
  // (null once the connection is unusable): to the stream while it is open,
  // to the connection alone once ngtcp2 closed it.
  IoResult read(int64_t id, void* buf, size_t len, QuicConnection* conn, Error closedError);
  // Takes what fits under maxUnacked; Again when nothing does.
  IoResult append(const void* data, size_t len, uint64_t maxUnacked);
  // Readable/Writable while the stream is open and its connection usable.
  uint32_t readiness(uint64_t maxUnacked) const;
};

}  // namespace quor
