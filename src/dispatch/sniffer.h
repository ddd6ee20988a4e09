// Reads a client's first bytes (at most 300 ms unless told otherwise, 16,388
// bytes) looking for a TLS server name or HTTP Host, then hands the stream
// and every byte read on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/stream.h"
#include "dispatch/sniff.h"

namespace quor {

class Sniffer {
 public:
  using Done = std::function<void(Sniffer*, StreamPtr, std::string host, sniff::Proto, std::vector<uint8_t>)>;

  static constexpr uint32_t kTimeoutMs = 300;
  static constexpr size_t kReadSize = 4096;
  static constexpr size_t kMaxBytes = 16388;

  Sniffer(EventLoop& loop, StreamPtr stream, Done done, uint32_t timeoutMs = kTimeoutMs);
  ~Sniffer();
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  // Non-Ok only when the stream cannot be watched.
  Error start();
  // The time limit, not the client, ended the reading.
  bool timedOut() const { return timedOut_; }

 private:
  void onReadable();
  void finish(std::string host, sniff::Proto proto);
  void stop();

  EventLoop& loop_;
  StreamPtr stream_;
  Done done_;
  std::vector<uint8_t> buffer_;
  uint64_t timer_ = 0;
  uint32_t timeoutMs_;
  bool timedOut_ = false;
  bool watching_ = false;
  bool finished_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor
