// A Fenk session over a stream carrier: runs the client side of the
// handshake when driven, then turns writes into data records, reads into
// decoded data and a half-close into an end record.
#pragma once

#include <memory>
#include <optional>

#include "core/endpoint.h"
#include "core/wrapped_stream.h"
#include "tunnel/fenk/fenk_noise.h"
#include "tunnel/fenk/fenk_records.h"

namespace quor {

class FenkStream final : public WrappedStream {
 public:
  // The key sets belong to the outbound, which must outlive the stream.
  FenkStream(StreamPtr carrier, const fenk::CarrierKeys& keys, const fenk::UserKeys& user, Endpoint target,
             bool fastOpen);

  // Ok once established, Again while in progress, else what ended it.
  Error handshake();
  bool established() const { return state_ == kEstablished; }

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override;
  void setInterest(uint32_t events) override;

 private:
  enum State { kInitial, kWaitReply, kWaitStatus, kEstablished };

  Error flushOut();
  Error readCarrier();  // Ok with new bytes, Again, Eof at the carrier's end
  Error processReply(fenk::ByteSpan header, fenk::ByteSpan cipher);
  void compactInput();
  Error fail() {
    failed_ = true;
    return Error::Proto;
  }

  const fenk::CarrierKeys& keys_;
  const fenk::UserKeys& user_;
  Endpoint target_;
  bool fastOpen_;
  State state_ = kInitial;
  fenk::NoiseState noise_;
  std::optional<fenk::RecordSealer> sealer_;
  std::optional<fenk::RecordOpener> opener_;
  fenk::Bytes out_;
  size_t outSent_ = 0;
  fenk::Bytes in_;
  size_t inUsed_ = 0;
  fenk::Bytes decoded_;
  size_t decodedRead_ = 0;
  bool failed_ = false;
  bool carrierEnd_ = false;
  bool endReceived_ = false;
  bool endSent_ = false;
};

}  // namespace quor
