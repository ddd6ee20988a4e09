// Two in-memory virtual streams joined back to back, for testing stream
// layers without sockets. Each end can be told to accept only so many
// bytes per write (0: Again), to fail a read once it has drained what came
// (as a reset socket does), and counts its reads.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include "core/stream.h"

namespace quor::testing {

struct MemoryPipeState {
  std::deque<uint8_t> toA, toB;
  bool aShut = false, bShut = false;
};

class PipeEndStream final : public Stream {
 public:
  PipeEndStream(std::shared_ptr<MemoryPipeState> s, bool isA) : s_(std::move(s)), a_(isA) {}

  IoResult read(void* buf, size_t len) override {
    ++reads;
    auto& in = a_ ? s_->toA : s_->toB;
    if (in.empty() && failNext != Error::Ok) {
      Error e = failNext;
      failNext = Error::Ok;
      failed_ = true;
      return IoResult::fail(e);
    }
    if (in.empty()) return IoResult::fail((failed_ || (a_ ? s_->bShut : s_->aShut)) ? Error::Eof : Error::Again);
    size_t n = std::min(len, in.size());
    std::copy_n(in.begin(), n, static_cast<uint8_t*>(buf));
    in.erase(in.begin(), in.begin() + std::ptrdiff_t(n));
    return IoResult::ok(n);
  }
  IoResult write(const void* data, size_t len) override {
    if (a_ ? s_->aShut : s_->bShut) return IoResult::fail(Error::Closed);
    size_t n = std::min(len, writeLimit);
    if (n == 0) return IoResult::fail(Error::Again);
    auto& out = a_ ? s_->toB : s_->toA;
    auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
    if (writeLimit != std::numeric_limits<size_t>::max()) writeLimit -= n;
    return IoResult::ok(n);
  }
  Error shutdownWrite() override {
    (a_ ? s_->aShut : s_->bShut) = true;
    return Error::Ok;
  }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready = std::move(cb); }
  void setInterest(uint32_t events) override { interest = events; }

  // Bytes the next writes may still take in all (max: unlimited).
  size_t writeLimit = std::numeric_limits<size_t>::max();
  // The read after the queued bytes fails with this, once; later reads end.
  Error failNext = Error::Ok;
  int reads = 0;
  uint32_t interest = 0;
  ReadyCallback ready;

 private:
  std::shared_ptr<MemoryPipeState> s_;
  bool a_;
  bool failed_ = false;
};

inline std::pair<std::unique_ptr<PipeEndStream>, std::unique_ptr<PipeEndStream>> memoryPipe() {
  auto s = std::make_shared<MemoryPipeState>();
  return {std::make_unique<PipeEndStream>(s, true), std::make_unique<PipeEndStream>(s, false)};
}

}  // namespace quor::testing
