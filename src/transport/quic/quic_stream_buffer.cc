#include "transport/quic/quic_stream_buffer.h"

#include <algorithm>
#include <cstring>

#include "transport/quic/quic_connection.h"

namespace quor {

namespace {
constexpr size_t kCompactAt = 65536;
}  // namespace

void QuicStreamBuffer::dropUnread() {
  received.clear();
  readPos = 0;
}

IoResult QuicStreamBuffer::read(int64_t id, void* buf, size_t len, QuicConnection* conn, Error closedError) {
  if (unread() > 0 && len > 0) {
    size_t n = std::min(len, unread());
    std::memcpy(buf, received.data() + readPos, n);
    readPos += n;
    if (readPos == received.size()) {
      dropUnread();
    } else if (readPos >= kCompactAt && readPos * 2 >= received.size()) {
      received.erase(received.begin(), received.begin() + static_cast<ptrdiff_t>(readPos));
      readPos = 0;
    }
    // ngtcp2 often closes a stream before its owner read it; the bytes then
    // still hold connection credit, and only the connection can take it back.
    if (conn) {
      if (closed) conn->consumeConnection(n);
      else conn->consume(id, n);
      conn->driveSoon();
    }
    return IoResult::ok(n);
  }
  if (error != Error::Ok) return IoResult::fail(error);
  if (finReceived) return IoResult::fail(Error::Eof);
  if (!conn || closed) return IoResult::fail(closedError);
  return IoResult::fail(Error::Again);
}

IoResult QuicStreamBuffer::append(const void* data, size_t len, uint64_t maxUnacked) {
  uint64_t unacked = endOffset - baseOffset;
  if (unacked >= maxUnacked) return IoResult::fail(Error::Again);
  if (len == 0) return IoResult::ok(0);
  size_t n = static_cast<size_t>(std::min<uint64_t>(len, maxUnacked - unacked));
  const auto* p = static_cast<const uint8_t*>(data);
  chunks.emplace_back(p, p + n);
  endOffset += n;
  return IoResult::ok(n);
}

uint32_t QuicStreamBuffer::readiness(uint64_t maxUnacked) const {
  uint32_t r = 0;
  if (readPos < received.size() || finReceived || error != Error::Ok) r |= Event::Readable;
  if ((!finRequested && endOffset - baseOffset < maxUnacked) || writeStopped) r |= Event::Writable;
  return r;
}

}  // namespace quor
