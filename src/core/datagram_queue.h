// A first-in first-out queue of datagrams with their target or sender; each
// user bounds it by a count of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "core/endpoint.h"
#include "core/error.h"

namespace quor {

struct QueuedDatagram {
  Endpoint endpoint;
  std::vector<uint8_t> payload;
};

class DatagramQueue {
 public:
  explicit DatagramQueue(size_t limit) : limit_(limit) {}

  // At the limit the oldest entry makes room.
  void push(Endpoint ep, std::vector<uint8_t> payload) {
    if (items_.size() >= limit_) items_.pop_front();
    items_.push_back({std::move(ep), std::move(payload)});
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  QueuedDatagram& front() { return items_.front(); }
  void pop() { items_.pop_front(); }
  void clear() { items_.clear(); }

  // recvFrom over the queue: the oldest payload (cut to len) and its sender.
  IoResult popInto(void* buf, size_t len, Endpoint& from) {
    if (items_.empty()) return IoResult::fail(Error::Again);
    QueuedDatagram& d = items_.front();
    size_t n = d.payload.size() < len ? d.payload.size() : len;
    if (n) std::memcpy(buf, d.payload.data(), n);
    from = std::move(d.endpoint);
    items_.pop_front();
    return IoResult::ok(n);
  }

 private:
  size_t limit_;
  std::deque<QueuedDatagram> items_;
};

}  // namespace quor
