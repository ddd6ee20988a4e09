// Idle Snell server connections kept for reuse: at most ten, newest first,
// watched while idle so the server's end of the last exchange is drained,
// and closed after three minutes or on anything unexpected.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "core/event_loop.h"
#include "tunnel/snell/snell_conn.h"

namespace quor {

class SnellPool : public std::enable_shared_from_this<SnellPool> {
 public:
  static constexpr size_t kMaxIdle = 10;
  static constexpr uint64_t kIdleMs = 180000;
  static constexpr uint32_t kSweepMs = 20000;
  static constexpr uint64_t kDiscardLimit = 524288;

  explicit SnellPool(EventLoop& loop) : loop_(loop) {}
  ~SnellPool();
  SnellPool(const SnellPool&) = delete;
  SnellPool& operator=(const SnellPool&) = delete;

  // The newest idle connection not waiting for the server's end; none when empty.
  std::unique_ptr<SnellConn> take();
  void put(std::unique_ptr<SnellConn> conn, bool awaitingEof);
  // Closes every idle connection; those in use are not taken back.
  void clear();
  // As clear, and nothing is pooled any more.
  void retire();

  uint64_t generation() const { return generation_; }
  bool retired() const { return retired_; }
  size_t size() const { return entries_.size(); }
  void setClockForTest(std::function<uint64_t()> now) { now_ = std::move(now); }

 private:
  struct Entry {
    std::unique_ptr<SnellConn> conn;
    bool awaitingEof = false;
    bool watching = false;
    bool isVirtual = false;
    Socket socket = kInvalidSocket;
    uint64_t idleSince = 0;
    uint64_t discarded = 0;
  };
  using Iter = std::list<Entry>::iterator;

  Iter find(const SnellConn* conn);
  void subscribe(const SnellConn* conn);
  void onIdleEvent(const SnellConn* conn, uint32_t events);
  bool drainIdle(Entry& e);
  bool flushIdle(Entry& e);
  void updateInterest(Entry& e);
  void stopWatching(Entry& e);
  void erase(Iter it);
  void armSweep();
  void sweep();

  EventLoop& loop_;
  std::list<Entry> entries_;
  bool retired_ = false;
  uint64_t sweepTimer_ = 0;
  uint64_t generation_ = 0;
  std::function<uint64_t()> now_;
};

}  // namespace quor
