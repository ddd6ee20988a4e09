// A Stream over one lwIP TCP connection, and the per-stack hub that knows
// its live streams and delivers their readiness from the loop, never from
// inside the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/event_loop.h"
#include "core/stream.h"

struct tcp_pcb;
struct pbuf;

namespace quor {

class LwipTcpStream;

class LwipStreamHub {
 public:
  explicit LwipStreamHub(EventLoop& loop) : loop_(loop) {}
  ~LwipStreamHub();
  LwipStreamHub(const LwipStreamHub&) = delete;
  LwipStreamHub& operator=(const LwipStreamHub&) = delete;

  // Schedules one readiness pass for the stream on the next loop turn.
  void wakeSoon(LwipTcpStream* s);
  void add(LwipTcpStream* s) { streams_.insert(s); }
  void remove(LwipTcpStream* s);
  // Aborts every registered connection and detaches its stream; no callback runs.
  void abortAll();
  size_t size() const { return streams_.size(); }
  // Runs the pending readiness pass now instead of on its timer; for the
  // owner's loop callback once it has fed the stack a batch of packets.
  void flushWakes();
  // Streams lend their send memory (writes without a copy): only where every
  // packet leaves lwIP before its output call returns, or is held as an
  // LwipHeldOutput.
  void setLendsWrites(bool on) { lendsWrites_ = on; }
  bool lendsWrites() const { return lendsWrites_; }
  // While lwIP's heap holds more than `bytes` (0: no limit), each stream
  // keeps at most kPressuredSendBytes unacknowledged and lends nothing: a
  // writer then sees Again and reads no more from its source.
  static constexpr size_t kPressuredSendBytes = 16 * 1024;
  void setSendBudget(size_t bytes) { sendBudget_ = bytes; }
  bool underPressure() const;
  // Receive windows. Where the peer scales its window, a stream opens at
  // `base` bytes and grows toward lwIP's whole window while its peer keeps
  // the window full and its reader keeps up; all streams together grow by at
  // most `budget` bytes, and give their growth back while over it or under
  // send pressure. base 0: streams keep lwIP's whole window.
  void setReceiveWindow(size_t base, size_t budget) {
    receiveBase_ = base;
    receiveBudget_ = budget;
  }
  void setReceiveBudget(size_t budget) { receiveBudget_ = budget; }
  // The stack's interface coalesces pure ACKs: a window reopened by reads
  // anywhere in a loop turn rides on one ACK per connection at its end.
  void setCoalescesAcks(bool on) { coalescesAcks_ = on; }
  void holdAcksForTurn();
  // A connection to be reset whose stack still holds bytes for the peer:
  // the reset waits until the peer has acknowledged them all, or until this
  // long passes without any acknowledgement (a peer that stopped reading).
  // A reset at once would throw away up to a whole send buffer.
  static constexpr uint32_t kAbortDeliveryIdleMs = 30000;
  size_t abortsWaiting() const { return aborts_.size(); }

 private:
  friend class LwipTcpStream;  // its window grows within the hub's budget
  void runWakes();
  struct AbortWait;
  // Takes over a pcb whose stream is gone and aborts it once delivered.
  void abortWhenDelivered(tcp_pcb* pcb, std::shared_ptr<void> owner);
  static void endWait(AbortWait* w);
  static int8_t onWaitSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static int8_t onWaitPoll(void* arg, tcp_pcb* pcb);
  static int8_t onWaitRecv(void* arg, tcp_pcb* pcb, pbuf* p, int8_t err);
  static void onWaitError(void* arg, int8_t err);

  EventLoop& loop_;
  std::unordered_set<LwipTcpStream*> streams_;
  std::vector<LwipTcpStream*> wakeList_;
  uint64_t wakeTimer_ = 0;
  uint64_t ackRelease_ = 0;
  bool coalescesAcks_ = false;
  bool lendsWrites_ = false;
  size_t sendBudget_ = 0;
  size_t receiveBase_ = 0, receiveBudget_ = 0, receiveGrowth_ = 0;
  std::unordered_set<AbortWait*> aborts_;
};

class LwipTcpStream final : public Stream {
 public:
  // mode 0 keeps received pbufs; mode 1 copies into one buffer.
  LwipTcpStream(LwipStreamHub* hub, tcp_pcb* pcb, std::shared_ptr<void> owner, int32_t mode);
  ~LwipTcpStream() override;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override { return Error::Ok; }
  uint32_t pending() const override { return 0; }
  Socket socket() const override { return kInvalidSocket; }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }
  void setInterest(uint32_t events) override;
  void abortOnClose() override { abortOnClose_ = true; }
  bool roomToWrite() const override;
  std::span<uint8_t> borrowWriteBuffer() override;
  void returnWriteBuffer() override;
  size_t peekRead(std::span<std::span<const uint8_t>> out, size_t max) override;
  void consumeRead(size_t n) override;

  // The events the owner waits for that hold now.
  uint32_t events() const;
  tcp_pcb* pcb() const { return pcb_; }

 private:
  friend class LwipStreamHub;
  static int8_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, int8_t err);
  static int8_t onSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static int8_t onPoll(void* arg, tcp_pcb* pcb);
  static void onError(void* arg, int8_t err);
  // Opens the window at the hub's base, holding the rest back.
  void limitWindow();
  // What a read of n bytes gives back to the window: n, more while the
  // window grows, less while it shrinks.
  size_t reopened(size_t n);
  void releaseGrowth();
  void wake();
  // What a write may queue now: lwIP's free send buffer, less under pressure.
  size_t sendSpace() const;
  size_t wholeSegments(size_t n) const;

  bool queued() const { return queueHead_ < queue_.size(); }
  // Received bytes the owner has not read yet, in either mode.
  bool holdsUnread() const { return queued() || consumed_ < buffer_.size(); }
  void freeQueue();
  // Takes n bytes that were read (copied or in place) and reopens the window.
  void advance(size_t n);

  // The wide fields first, then 32-bit counts, then bytes: a stream lives as
  // long as its connection, idle ones included, and 152 bytes make a 160-byte
  // allocation where 8 more would make a 176.
  LwipStreamHub* hub_;
  tcp_pcb* pcb_;
  // Received pbufs not yet read, from queueHead_ on: a vector, since an
  // empty deque still holds a 512-byte block, and most connections idle.
  std::vector<pbuf*> queue_;
  std::vector<uint8_t> buffer_;  // mode 1
  ReadyCallback ready_;
  std::shared_ptr<void> owner_;
  // Counts within a window or a pbuf (lwIP's window is far below 4 GiB).
  uint32_t queueHead_ = 0;
  uint32_t headOffset_ = 0;
  uint32_t consumed_ = 0;  // of buffer_
  // Of lwIP's whole window: held back from the peer, and grown into; and
  // the most of the window in use since the reader last took everything.
  uint32_t withheld_ = 0, grown_ = 0, inUsePeak_ = 0;
  uint8_t mode_;
  uint8_t interest_ = 0;  // Event bits
  bool eof_ = false;
  bool failed_ = false;
  bool reset_ = false;      // failed by a reset or abort, not a completed close
  bool resetTold_ = false;  // the reset was delivered to the owner
  bool abortOnClose_ = false;
  bool sendBlocked_ = false;  // lwIP refused a write; wait for an ACK or the poll
};

}  // namespace quor
