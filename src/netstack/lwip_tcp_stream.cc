#include "netstack/lwip_tcp_stream.h"

#include <algorithm>
#include <cstring>

#include "netstack/lwip_runtime.h"
#include "netstack/lwip_send_arena.h"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
}

namespace quor {
namespace {

constexpr uint32_t kReadable = 1, kWritable = 2;

tcpwnd_size_t fullWindow(const tcp_pcb* pcb) {
#if LWIP_WND_SCALE
  if (pcb->flags & TF_WND_SCALE) return TCP_WND;
#endif
  return 0xffff;
}

void clearCallbacks(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
}

// Twice the coarse 500 ms timer.
constexpr uint8_t kPollTicks = 2;
constexpr uint32_t kPollMs = kPollTicks * 500;

bool delivered(const tcp_pcb* pcb) { return !pcb->unsent && !pcb->unacked; }

}  // namespace

struct LwipStreamHub::AbortWait {
  LwipStreamHub* hub;
  tcp_pcb* pcb;
  std::shared_ptr<void> owner;  // what the pcb's stack needs kept alive
  uint32_t lastack;
  uint32_t idleMs = 0;
};

void LwipStreamHub::abortWhenDelivered(tcp_pcb* pcb, std::shared_ptr<void> owner) {
  auto* w = new AbortWait{this, pcb, std::move(owner), pcb->lastack};
  aborts_.insert(w);
  tcp_arg(pcb, w);
  tcp_recv(pcb, [](void* a, tcp_pcb* p, pbuf* b, err_t e) -> err_t { return onWaitRecv(a, p, b, e); });
  tcp_sent(pcb, [](void* a, tcp_pcb* p, u16_t n) -> err_t { return onWaitSent(a, p, n); });
  tcp_err(pcb, [](void* a, err_t e) { onWaitError(a, e); });
  tcp_poll(pcb, [](void* a, tcp_pcb* p) -> err_t { return onWaitPoll(a, p); }, kPollTicks);
}

// Aborts the pcb (a reset to the peer) and forgets the wait.
void LwipStreamHub::endWait(AbortWait* w) {
  w->hub->aborts_.erase(w);
  clearCallbacks(w->pcb);
  tcp_abort(w->pcb);
  delete w;
}

int8_t LwipStreamHub::onWaitSent(void* arg, tcp_pcb* pcb, uint16_t) {
  if (LwipSendArena* a = LwipSendArena::find(pcb)) a->reclaim(pcb);
  auto* w = static_cast<AbortWait*>(arg);
  if (!w) return ERR_OK;
  w->idleMs = 0;
  w->lastack = pcb->lastack;
  if (!delivered(pcb)) return ERR_OK;
  endWait(w);
  return ERR_ABRT;
}

int8_t LwipStreamHub::onWaitPoll(void* arg, tcp_pcb* pcb) {
  auto* w = static_cast<AbortWait*>(arg);
  if (!w) return ERR_OK;
  if (pcb->lastack != w->lastack) {
    w->lastack = pcb->lastack;
    w->idleMs = 0;
  } else {
    w->idleMs += kPollMs;
  }
  if (!delivered(pcb) && w->idleMs < kAbortDeliveryIdleMs) return ERR_OK;
  endWait(w);
  return ERR_ABRT;
}

// What the peer still sends is taken and dropped (its window stays open),
// and its end changes nothing: the reset is still to come.
int8_t LwipStreamHub::onWaitRecv(void*, tcp_pcb* pcb, pbuf* p, int8_t err) {
  if (!p) return ERR_OK;
  if (err == ERR_OK) tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

void LwipStreamHub::onWaitError(void* arg, int8_t) {
  // The stack has freed the pcb already.
  auto* w = static_cast<AbortWait*>(arg);
  if (!w) return;
  w->hub->aborts_.erase(w);
  delete w;
}

LwipStreamHub::~LwipStreamHub() {
  if (wakeTimer_) loop_.cancelTimer(wakeTimer_);
  wakeTimer_ = 0;
  if (ackRelease_) {
    loop_.cancelTimer(ackRelease_);
    ackRelease_ = 0;
    tcp_release_acks();
  }
  abortAll();
}

bool LwipStreamHub::underPressure() const {
  return sendBudget_ != 0 && LwipRuntime::heapBytes() > sendBudget_;
}

void LwipStreamHub::holdAcksForTurn() {
  if (!coalescesAcks_ || ackRelease_) return;
  tcp_hold_acks();
  ackRelease_ = loop_.addTimer(0, [this] {
    ackRelease_ = 0;
    tcp_release_acks();
  });
}

void LwipStreamHub::wakeSoon(LwipTcpStream* s) {
  if (std::find(wakeList_.begin(), wakeList_.end(), s) == wakeList_.end()) wakeList_.push_back(s);
  if (!wakeTimer_) wakeTimer_ = loop_.addTimer(0, [this] { runWakes(); });
}

void LwipStreamHub::flushWakes() {
  if (!wakeTimer_) return;
  loop_.cancelTimer(wakeTimer_);
  runWakes();
}

void LwipStreamHub::runWakes() {
  wakeTimer_ = 0;
  std::vector<LwipTcpStream*> list;
  list.swap(wakeList_);
  for (LwipTcpStream* s : list) {
    // A stream destroyed by an earlier callback of this pass is skipped.
    if (!streams_.count(s) || !s->ready_) continue;
    uint32_t ev = s->events();
    if (s->reset_) s->resetTold_ = true;
    if (ev) {
      auto cb = s->ready_;  // the callback may destroy the stream
      cb(ev);
    }
  }
}

void LwipStreamHub::remove(LwipTcpStream* s) {
  streams_.erase(s);
  wakeList_.erase(std::remove(wakeList_.begin(), wakeList_.end(), s), wakeList_.end());
}

void LwipStreamHub::abortAll() {
  std::vector<LwipTcpStream*> all(streams_.begin(), streams_.end());
  for (LwipTcpStream* s : all) {
    if (s->pcb_) {
      clearCallbacks(s->pcb_);
      tcp_abort(s->pcb_);
      s->pcb_ = nullptr;
    }
    s->freeQueue();
    s->buffer_.clear();
    s->consumed_ = 0;
    s->failed_ = true;
    s->grown_ = 0;
    s->hub_ = nullptr;
  }
  streams_.clear();
  receiveGrowth_ = 0;
  wakeList_.clear();
  std::vector<AbortWait*> waits(aborts_.begin(), aborts_.end());
  for (AbortWait* w : waits) endWait(w);
}

LwipTcpStream::LwipTcpStream(LwipStreamHub* hub, tcp_pcb* pcb, std::shared_ptr<void> owner, int32_t mode)
    : hub_(hub), pcb_(pcb), owner_(std::move(owner)), mode_(static_cast<uint8_t>(mode)) {
  if (hub_) hub_->add(this);
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, [](void* a, tcp_pcb* p, pbuf* b, err_t e) -> err_t { return onRecv(a, p, b, e); });
  tcp_sent(pcb_, [](void* a, tcp_pcb* p, u16_t n) -> err_t { return onSent(a, p, n); });
  tcp_err(pcb_, [](void* a, err_t e) { onError(a, e); });
  // A once-a-second writability check.
  tcp_poll(pcb_, [](void* a, tcp_pcb* p) -> err_t { return onPoll(a, p); }, kPollTicks);
  limitWindow();
}

void LwipTcpStream::limitWindow() {
  if (!hub_ || hub_->receiveBase_ == 0 || !(pcb_->flags & TF_WND_SCALE)) return;
  const size_t base = hub_->receiveBase_;
  if (pcb_->rcv_wnd <= base) return;
  withheld_ = static_cast<uint32_t>(pcb_->rcv_wnd - base);
  pcb_->rcv_wnd = static_cast<tcpwnd_size_t>(base);
  if (pcb_->rcv_ann_wnd > base) pcb_->rcv_ann_wnd = static_cast<tcpwnd_size_t>(base);
  pcb_->rcv_ann_right_edge = pcb_->rcv_nxt + pcb_->rcv_ann_wnd;
}

size_t LwipTcpStream::reopened(size_t n) {
  if (!hub_ || (withheld_ == 0 && grown_ == 0)) return n;
  LwipStreamHub& h = *hub_;
  if (grown_ > 0 && (h.receiveGrowth_ > h.receiveBudget_ || h.underPressure())) {
    const auto back = static_cast<uint32_t>(std::min<size_t>(grown_, n));
    grown_ -= back;
    withheld_ += back;
    h.receiveGrowth_ -= back;
    inUsePeak_ = 0;
    return n - back;
  }
  // The window doubles each time a peer that had at least half of it in
  // flight meets a reader that takes everything.
  const size_t window = fullWindow(pcb_) - withheld_;
  if (window > pcb_->rcv_wnd)
    inUsePeak_ = std::max(inUsePeak_, static_cast<uint32_t>(window - pcb_->rcv_wnd));
  if (holdsUnread()) return n;
  const bool filled = size_t{inUsePeak_} * 2 >= window;
  inUsePeak_ = 0;
  if (!filled || withheld_ == 0 || h.receiveGrowth_ >= h.receiveBudget_) return n;
  const auto grow = static_cast<uint32_t>(std::min({size_t{withheld_}, window, h.receiveBudget_ - h.receiveGrowth_}));
  grown_ += grow;
  withheld_ -= grow;
  h.receiveGrowth_ += grow;
  return n + grow;
}

void LwipTcpStream::releaseGrowth() {
  if (hub_) hub_->receiveGrowth_ -= grown_;
  grown_ = 0;
}

LwipTcpStream::~LwipTcpStream() {
  releaseGrowth();
  if (hub_) hub_->remove(this);
  if (pcb_) {
    clearCallbacks(pcb_);
    bool unread = pcb_->refused_data != nullptr || holdsUnread();
    // A window held back at accept must be whole again, or the stack answers
    // the close with a reset.
    if (!unread) pcb_->rcv_wnd = fullWindow(pcb_);
    // The other side of the relay was reset: the application sees a reset
    // too, once it has what it was sent.
    if (abortOnClose_ && hub_ && !delivered(pcb_)) hub_->abortWhenDelivered(pcb_, std::move(owner_));
    else if (abortOnClose_ || tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
    pcb_ = nullptr;
  }
  freeQueue();
}

void LwipTcpStream::freeQueue() {
  for (size_t i = queueHead_; i < queue_.size(); ++i) pbuf_free(queue_[i]);
  std::vector<pbuf*>().swap(queue_);
  queueHead_ = 0;
  headOffset_ = 0;
}

uint32_t LwipTcpStream::events() const {
  uint32_t ev = 0;
  if ((interest_ & kReadable) && (holdsUnread() || eof_ || failed_)) ev |= kReadable;
  if ((interest_ & kWritable) && roomToWrite()) ev |= kWritable;
  // A reset reaches the owner once whatever it waits for: one that only
  // waits to write, or nothing at all after the peer's FIN, must learn it.
  if (reset_ && !resetTold_) ev |= kReadable | kWritable;
  return ev;
}

void LwipTcpStream::wake() {
  if (hub_) hub_->wakeSoon(this);
}

int8_t LwipTcpStream::onRecv(void* arg, tcp_pcb*, pbuf* p, int8_t err) {
  auto* s = static_cast<LwipTcpStream*>(arg);
  if (err != ERR_OK) {
    if (p) pbuf_free(p);
    return err;
  }
  if (!s) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    s->eof_ = true;
  } else if (s->mode_ == 1) {
    if (s->consumed_ > 0 && s->consumed_ * 2 >= s->buffer_.size()) {
      s->buffer_.erase(s->buffer_.begin(), s->buffer_.begin() + static_cast<ptrdiff_t>(s->consumed_));
      s->consumed_ = 0;
    }
    size_t at = s->buffer_.size();
    s->buffer_.resize(at + p->tot_len);
    pbuf_copy_partial(p, s->buffer_.data() + at, p->tot_len, 0);
    pbuf_free(p);
  } else {
    // A reader that never quite catches up must not grow the vector.
    if (s->queueHead_ >= 32 && s->queueHead_ * 2 >= s->queue_.size()) {
      s->queue_.erase(s->queue_.begin(), s->queue_.begin() + std::ptrdiff_t(s->queueHead_));
      s->queueHead_ = 0;
    }
    s->queue_.push_back(p);
  }
  s->wake();
  return ERR_OK;
}

int8_t LwipTcpStream::onSent(void* arg, tcp_pcb* pcb, uint16_t) {
  if (LwipSendArena* a = LwipSendArena::find(pcb)) a->reclaim(pcb);
  if (auto* s = static_cast<LwipTcpStream*>(arg)) {
    s->sendBlocked_ = false;
    s->wake();
  }
  return ERR_OK;
}

int8_t LwipTcpStream::onPoll(void* arg, tcp_pcb*) {
  // A write refused for want of memory is tried again; an idle stream is
  // left alone (thousands of them woke their relays every second).
  auto* s = static_cast<LwipTcpStream*>(arg);
  if (s && s->sendBlocked_) {
    s->sendBlocked_ = false;
    s->wake();
  }
  return ERR_OK;
}

void LwipTcpStream::onError(void* arg, int8_t err) {
  auto* s = static_cast<LwipTcpStream*>(arg);
  if (!s) return;
  s->pcb_ = nullptr;  // already freed by the stack
  s->releaseGrowth();
  s->failed_ = true;
  // ERR_CLSD: both FINs went through and the last one was acknowledged.
  s->reset_ = err != ERR_CLSD;
  s->wake();
}

IoResult LwipTcpStream::read(void* buf, size_t len) {
  if (len == 0) return {0, Error::Ok};
  auto* out = static_cast<uint8_t*>(buf);
  size_t n = 0;
  if (mode_ == 1 && consumed_ < buffer_.size()) {
    n = std::min(len, buffer_.size() - consumed_);
    std::memcpy(out, buffer_.data() + consumed_, n);
  } else if (mode_ == 0 && queued()) {
    size_t off = headOffset_;
    for (size_t i = queueHead_; i < queue_.size() && n < len; ++i, off = 0) {
      pbuf* p = queue_[i];
      size_t take = std::min<size_t>(p->tot_len - off, len - n);
      pbuf_copy_partial(p, out + n, static_cast<u16_t>(take), static_cast<u16_t>(off));
      n += take;
    }
  }
  if (n > 0) {
    advance(n);
    return {n, Error::Ok};
  }
  // A reset after the peer's FIN ends it too: what was sent may be lost.
  if (eof_ && !reset_) return {0, Error::Eof};
  if (failed_) return {0, Error::Closed};
  return {0, Error::Again};
}

size_t LwipTcpStream::peekRead(std::span<std::span<const uint8_t>> out, size_t max) {
  size_t count = 0, total = 0;
  if (mode_ == 1) {
    if (consumed_ < buffer_.size() && !out.empty() && max > 0)
      out[count++] = {buffer_.data() + consumed_, std::min(max, buffer_.size() - consumed_)};
    return count;
  }
  size_t off = headOffset_;
  for (size_t i = queueHead_; i < queue_.size(); ++i, off = 0) {
    for (pbuf* q = queue_[i]; q; q = q->next) {
      if (off >= q->len) {
        off -= q->len;
        continue;
      }
      if (count == out.size() || total == max) return count;
      size_t take = std::min<size_t>(q->len - off, max - total);
      out[count++] = {static_cast<const uint8_t*>(q->payload) + off, take};
      total += take;
      off = 0;
    }
  }
  return count;
}

void LwipTcpStream::consumeRead(size_t n) {
  if (n > 0) advance(n);
}

void LwipTcpStream::advance(size_t n) {
  if (mode_ == 1) {
    consumed_ += static_cast<uint32_t>(n);
    if (consumed_ >= buffer_.size()) {
      buffer_.clear();
      consumed_ = 0;
      if (buffer_.capacity() > 16384) std::vector<uint8_t>().swap(buffer_);
    }
  } else {
    for (size_t left = n; left > 0 && queued();) {
      pbuf* p = queue_[queueHead_];
      size_t take = std::min<size_t>(p->tot_len - headOffset_, left);
      left -= take;
      headOffset_ += static_cast<uint32_t>(take);
      if (headOffset_ == p->tot_len) {
        pbuf_free(p);
        queue_[queueHead_++] = nullptr;
        headOffset_ = 0;
      }
    }
    if (!queued()) {
      queue_.clear();
      queueHead_ = 0;
      if (queue_.capacity() > 64) std::vector<pbuf*>().swap(queue_);
    }
  }
  // Reading is what reopens the peer's window.
  if (!pcb_ || n == 0) return;
  if (hub_) hub_->holdAcksForTurn();
  for (size_t left = reopened(n); left > 0;) {
    u16_t piece = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
    tcp_recved(pcb_, piece);
    left -= piece;
  }
}

size_t LwipTcpStream::sendSpace() const {
  size_t space = std::min<size_t>(tcp_sndbuf(pcb_), 0xffff);
  if (space == 0 || !hub_ || !hub_->underPressure()) return space;
  // Bytes written and not yet acknowledged; the poll looks again a second
  // later whether the pressure has gone.
  const size_t held = pcb_->snd_lbb - pcb_->lastack;
  const size_t allowed = held < LwipStreamHub::kPressuredSendBytes ? LwipStreamHub::kPressuredSendBytes - held : 0;
  return std::min(space, allowed);
}

bool LwipTcpStream::roomToWrite() const {
  if (!pcb_ || sendBlocked_) return false;
  const size_t space = sendSpace();
  if (space == 0) return false;
  // While bytes are on their way, wait until a segment's worth (or a quarter
  // of a small buffer) is free: a writer that fills every sliver the ACKs
  // free makes a packet of each, and every packet costs the client's stack
  // as much as a full one.
  const size_t held = pcb_->snd_lbb - pcb_->lastack;
  const bool pressed = hub_ && hub_->underPressure();
  const size_t total = pressed ? LwipStreamHub::kPressuredSendBytes : tcp_sndbuf(pcb_) + held;
  return held == 0 || space >= std::min<size_t>(pcb_->mss, total / 4);
}

// A write longer than a segment ends on a segment's end: 65,535 bytes would
// leave a 1,295-byte segment beside each full one, and every packet costs
// the client's stack as much as a full one.
size_t LwipTcpStream::wholeSegments(size_t n) const {
  const size_t mss = pcb_->mss;
  return mss > 0 && n > mss ? n / mss * mss : n;
}

IoResult LwipTcpStream::write(const void* data, size_t len) {
  if (!pcb_) return {0, Error::Closed};
  if (len == 0) return {0, Error::Ok};
  if (sendBlocked_) return {0, Error::Again};
  size_t space = sendSpace();
  if (space == 0) return {0, Error::Again};
  size_t n = wholeSegments(std::min(len, space));
  LwipSendArena* arena = LwipSendArena::find(pcb_);
  const bool lent = arena && arena->isLoanStart(data, n);
  err_t e = tcp_write(pcb_, data, static_cast<u16_t>(n), lent ? 0 : TCP_WRITE_FLAG_COPY);
  if (e == ERR_MEM) {
    // The queue of buffers is full while bytes are still free (many small
    // writes), or memory is short: not writable again until something is
    // acknowledged, or the poll a second later, instead of at once.
    sendBlocked_ = true;
    return {0, Error::Again};
  }
  if (e != ERR_OK) return {0, Error::Closed};
  if (lent) arena->committed(n, pcb_->snd_lbb);
  tcp_output(pcb_);
  return {n, Error::Ok};
}

std::span<uint8_t> LwipTcpStream::borrowWriteBuffer() {
  if (!pcb_) return {};
  const size_t space = wholeSegments(std::min<size_t>(tcp_sndbuf(pcb_), 0xffff));
  // Under pressure a 128 KiB block would hold far more than the few bytes
  // allowed: writes copy instead.
  if (!hub_ || !hub_->lendsWrites() || sendBlocked_ || space == 0 || hub_->underPressure()) {
    // A borrow ends the previous loan even when it lends nothing: a loan
    // left out keeps its block after every byte in it is acknowledged.
    returnWriteBuffer();
    return {};
  }
  return LwipSendArena::of(pcb_)->lend(pcb_, space);
}

void LwipTcpStream::returnWriteBuffer() {
  if (!pcb_) return;
  if (LwipSendArena* a = LwipSendArena::find(pcb_)) {
    a->endLoan();
    // No acknowledgement may come again (everything sent is acknowledged).
    a->reclaim(pcb_);
  }
}

Error LwipTcpStream::shutdownWrite() {
  if (!pcb_) return Error::Closed;
  return tcp_shutdown(pcb_, 0, 1) == ERR_OK ? Error::Ok : Error::Io;
}

void LwipTcpStream::setInterest(uint32_t events) {
  interest_ = static_cast<uint8_t>(events);
  if (this->events()) wake();
}

}  // namespace quor
