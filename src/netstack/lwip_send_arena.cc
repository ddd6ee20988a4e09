#include "netstack/lwip_send_arena.h"

#include <algorithm>

#include "netstack/lwip_runtime.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
void* quor_lwip_malloc(size_t size);
void quor_lwip_free(void* mem);
}

namespace quor {
namespace {

void destroyArena(u8_t, void* data) { delete static_cast<LwipSendArena*>(data); }

const tcp_ext_arg_callbacks kArenaCallbacks = {destroyArena, nullptr};

uint8_t arenaSlot() {
  static const uint8_t slot = tcp_ext_arg_alloc_id();
  return slot;
}

}  // namespace

LwipSendArena* LwipSendArena::find(const tcp_pcb* pcb) {
  return static_cast<LwipSendArena*>(tcp_ext_arg_get(pcb, arenaSlot()));
}

LwipSendArena* LwipSendArena::of(tcp_pcb* pcb) {
  if (LwipSendArena* a = find(pcb)) return a;
  auto* a = new LwipSendArena;
  tcp_ext_arg_set_callbacks(pcb, arenaSlot(), &kArenaCallbacks);
  tcp_ext_arg_set(pcb, arenaSlot(), a);
  return a;
}

LwipSendArena::~LwipSendArena() {
  for (Block& b : blocks_) {
    writeLwipHeldOutputIn(b.data, b.data + kBlockBytes);
    quor_lwip_free(b.data);
  }
}

bool LwipSendArena::released(const Block& b, const tcp_pcb* pcb) const {
  if (b.used == 0) return true;
  // Segments queue in sequence order; the first of each queue is its oldest.
  for (const tcp_seg* s : {pcb->unacked, pcb->unsent}) {
    if (s && TCP_SEQ_LT(lwip_ntohl(s->tcphdr->seqno), b.seqEnd)) return false;
  }
  return true;
}

void LwipSendArena::reclaim(const tcp_pcb* pcb) {
  while (!blocks_.empty()) {
    Block& b = blocks_.front();
    if (!released(b, pcb)) return;
    // The tail on loan may hold bytes read but not yet written.
    if (blocks_.size() == 1 && loaned_) return;
    // A packet written later may still point into the block.
    writeLwipHeldOutputIn(b.data, b.data + kBlockBytes);
    quor_lwip_free(b.data);
    blocks_.pop_front();
  }
}

std::span<uint8_t> LwipSendArena::lend(const tcp_pcb* pcb, size_t max) {
  loaned_ = false;
  reclaim(pcb);
  if (max == 0) return {};
  if (blocks_.empty() || kBlockBytes - blocks_.back().used < std::min(max, kMinLoan)) {
    auto* data = static_cast<uint8_t*>(quor_lwip_malloc(kBlockBytes));
    if (!data) return {};
    blocks_.push_back({data, 0, 0});
  }
  Block& b = blocks_.back();
  loaned_ = true;
  return {b.data + b.used, std::min(max, kBlockBytes - b.used)};
}

bool LwipSendArena::isLoanStart(const void* data, size_t len) const {
  if (!loaned_ || blocks_.empty()) return false;
  const Block& b = blocks_.back();
  return data == b.data + b.used && len <= kBlockBytes - b.used;
}

void LwipSendArena::committed(size_t len, uint32_t seqEnd) {
  Block& b = blocks_.back();
  b.used += len;
  b.seqEnd = seqEnd;
}

}  // namespace quor
