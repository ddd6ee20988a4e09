// One proxied TCP connection on a raw bidirectional QUIC stream: the
// Hysteria2 request head goes first, the server's response head is read
// byte by byte, then the payload flows unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/stream.h"
#include "quicproxy/hy2/hy2_codec.h"
#include "transport/quic/quic_stream.h"

namespace quor {

class Hy2Stream final : public Stream {
 public:
  // Phases; the final ones are also the Error every read reports.
  enum Phase { Open = 0, Waiting = 1, NoStream = 3, Failed = 4, Refused = 6 };

  Hy2Stream(std::unique_ptr<QuicStream> stream, const std::string& address);
  ~Hy2Stream() override = default;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override { return stream_ ? stream_->shutdownWrite() : Error::Closed; }
  Error flush() override;
  uint32_t pending() const override;
  Socket socket() const override { return stream_ ? stream_->socket() : kInvalidSocket; }
  Socket pollHandle() const override { return stream_ ? stream_->pollHandle() : kInvalidSocket; }
  bool isVirtual() const override { return stream_ ? stream_->isVirtual() : true; }
  void setReadyCallback(ReadyCallback cb) override;
  void setInterest(uint32_t events) override;

  // Again while the response is incomplete, Ok once it said OK, else the
  // final phase's Error.
  Error pollResponse();
  const std::string& serverMessage() const { return parser_.message(); }
  QuicStream* quicStream() const { return stream_.get(); }

 private:
  Error pushRequest();
  Error finalError() const { return static_cast<Error>(phase_); }

  std::unique_ptr<QuicStream> stream_;
  std::vector<uint8_t> request_;
  size_t written_ = 0;
  hy2::TcpResponseParser parser_;
  int phase_ = Waiting;
};

}  // namespace quor
