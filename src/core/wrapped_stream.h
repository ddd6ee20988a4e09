// A stream over an inner stream that forwards everything to it; protocol
// layers derive from it and override only what they change.
#pragma once

#include <utility>

#include "core/stream.h"

namespace quor {

class WrappedStream : public Stream {
 public:
  explicit WrappedStream(StreamPtr inner) : inner_(std::move(inner)) {}

  IoResult read(void* buf, size_t len) override { return inner_ ? inner_->read(buf, len) : IoResult::fail(Error::Closed); }
  IoResult write(const void* data, size_t len) override {
    return inner_ ? inner_->write(data, len) : IoResult::fail(Error::Closed);
  }
  Error shutdownWrite() override { return inner_ ? inner_->shutdownWrite() : Error::Closed; }
  Error flush() override { return inner_ ? inner_->flush() : Error::Closed; }
  uint32_t pending() const override { return inner_ ? inner_->pending() : 0; }
  Socket socket() const override { return inner_ ? inner_->socket() : kInvalidSocket; }
  Socket pollHandle() const override { return inner_ ? inner_->pollHandle() : kInvalidSocket; }
  bool isVirtual() const override { return inner_ ? inner_->isVirtual() : false; }
  bool knownPeer(Endpoint& out) const override { return inner_ && inner_->knownPeer(out); }
  bool knownLocal(Endpoint& out) const override { return inner_ && inner_->knownLocal(out); }
  void setReadyCallback(ReadyCallback cb) override {
    if (inner_) inner_->setReadyCallback(std::move(cb));
  }
  void setInterest(uint32_t events) override {
    if (inner_) inner_->setInterest(events);
  }
  void abortOnClose() override {
    if (inner_) inner_->abortOnClose();
  }

  Stream* inner() const { return inner_.get(); }

 protected:
  StreamPtr inner_;
};

}  // namespace quor
