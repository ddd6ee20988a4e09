// A stream handed out by a smart group: it forwards everything and watches
// for the first received byte, so a member that connected but dies before
// delivering anything is still reported (once) as failed.
#pragma once

#include <functional>

#include "core/wrapped_stream.h"

namespace quor {

class VerifyStream final : public WrappedStream {
 public:
  using FailFn = std::function<void(Error)>;
  VerifyStream(StreamPtr inner, FailFn onFail) : WrappedStream(std::move(inner)), onFail_(std::move(onFail)) {}

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error flush() override;

  bool settled() const { return settled_; }

 private:
  void settle() {
    settled_ = true;
    onFail_ = nullptr;
  }
  void fail(Error e);

  FailFn onFail_;
  bool settled_ = false;
};

}  // namespace quor
