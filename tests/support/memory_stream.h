// An in-memory Stream whose other end the test plays: what the code under
// test wrote collects in `written`, what it reads comes from `toRead`.
// Write room, flush answers and the end of input are set by the test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/stream.h"

namespace quor::testing {

class MemoryStream final : public Stream {
 public:
  struct Wire {
    std::string written;
    std::string toRead;
    bool eof = false;                 // after toRead is consumed
    Error endWith = Error::Eof;       // what a read answers then (a reset, a bad record)
    uint64_t writeRoom = UINT64_MAX;  // bytes writable until the test adds more
    int flushAgain = 0;               // flush answers Again this many times
    bool shutdown = false;
    uint64_t reads = 0;
  };

  explicit MemoryStream(std::shared_ptr<Wire> w) : w_(std::move(w)) {}

  IoResult read(void* buf, size_t len) override {
    ++w_->reads;
    if (w_->toRead.empty()) return IoResult::fail(w_->eof ? w_->endWith : Error::Again);
    size_t n = std::min(len, w_->toRead.size());
    std::memcpy(buf, w_->toRead.data(), n);
    w_->toRead.erase(0, n);
    return IoResult::ok(n);
  }
  IoResult write(const void* data, size_t len) override {
    uint64_t n = std::min<uint64_t>(len, w_->writeRoom);
    if (n == 0) return IoResult::fail(Error::Again);
    if (w_->writeRoom != UINT64_MAX) w_->writeRoom -= n;
    w_->written.append(static_cast<const char*>(data), n);
    return IoResult::ok(n);
  }
  Error shutdownWrite() override {
    w_->shutdown = true;
    return Error::Ok;
  }
  Error flush() override {
    if (w_->flushAgain > 0) {
      --w_->flushAgain;
      return Error::Again;
    }
    return Error::Ok;
  }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready = std::move(cb); }
  void setInterest(uint32_t events) override { interest = events; }

  ReadyCallback ready;
  uint32_t interest = 0;

 private:
  std::shared_ptr<Wire> w_;
};

inline std::pair<std::shared_ptr<MemoryStream::Wire>, std::unique_ptr<MemoryStream>> memoryStream() {
  auto w = std::make_shared<MemoryStream::Wire>();
  return {w, std::make_unique<MemoryStream>(w)};
}

}  // namespace quor::testing
