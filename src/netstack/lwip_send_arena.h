// Memory that one lwIP connection's written bytes sit in while its segments
// point at them (writes without a copy), from the write until the peer has
// acknowledged every segment that covers them. It belongs to the pcb, not to
// the stream: a closed stream's last bytes are still sent from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

struct tcp_pcb;

namespace quor {

class LwipSendArena {
 public:
  static constexpr size_t kBlockBytes = 128 * 1024;
  // A tail shorter than this is left unused for a fresh block.
  static constexpr size_t kMinLoan = 16 * 1024;

  // The pcb's arena, made on first use; lwIP frees it with the pcb.
  static LwipSendArena* of(tcp_pcb* pcb);
  // The arena or null, without making one.
  static LwipSendArena* find(const tcp_pcb* pcb);

  LwipSendArena() = default;
  ~LwipSendArena();
  LwipSendArena(const LwipSendArena&) = delete;
  LwipSendArena& operator=(const LwipSendArena&) = delete;

  // Up to `max` bytes at the free tail; the loan lasts until endLoan or the
  // next lend. Empty when memory is short.
  std::span<uint8_t> lend(const tcp_pcb* pcb, size_t max);
  void endLoan() { loaned_ = false; }
  // The `len` bytes at `data` are the start of the loan.
  bool isLoanStart(const void* data, size_t len) const;
  // The loan's first `len` bytes were queued; `seqEnd` follows the last.
  void committed(size_t len, uint32_t seqEnd);
  // Frees the blocks no segment points into any more.
  void reclaim(const tcp_pcb* pcb);

 private:
  struct Block {
    uint8_t* data;
    size_t used;      // bytes queued to lwIP
    uint32_t seqEnd;  // the sequence number after the last of them
  };
  bool released(const Block& b, const tcp_pcb* pcb) const;

  std::deque<Block> blocks_;
  bool loaned_ = false;
};

}  // namespace quor
