// A client-opened bidirectional QUIC stream used as an ordinary Stream. Its
// state lives in the connection (QuicStreamEntry) so that ngtcp2 events for
// it still find a home after the owner destroyed the QuicStream; the
// QuicStream holds the connection alive.
#pragma once

#include <cstdint>
#include <memory>

#include "core/stream.h"
#include "transport/quic/quic_connection.h"
#include "transport/quic/quic_stream_buffer.h"

namespace quor {

struct QuicStreamEntry : QuicStreamBuffer {
  int64_t id = -1;
  QuicStream* stream = nullptr;  // null once the owner destroyed it
  uint64_t sentOffset = 0;  // taken into packets up to here
  bool finSent = false;
  bool blocked = false;
};

class QuicStream final : public Stream {
 public:
  ~QuicStream() override;
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  IoResult read(void* buf, size_t len) override;
  // Accepts up to the unacknowledged cap (2 MiB), then Again.
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override { return Error::Ok; }
  uint32_t pending() const override;
  Socket socket() const override { return kInvalidSocket; }
  Socket pollHandle() const override { return conn_->pollSocket(); }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }
  void setInterest(uint32_t events) override;

  int64_t id() const { return id_; }
  QuicConnection& connection() const { return *conn_; }

 private:
  friend class QuicConnection;
  struct Private {};

 public:
  QuicStream(Private, std::shared_ptr<QuicConnection> conn, int64_t id) : conn_(std::move(conn)), id_(id) {}

 private:
  std::shared_ptr<QuicConnection> conn_;
  int64_t id_;
  uint32_t interest_ = 0;
  ReadyCallback ready_;
};

}  // namespace quor
