#include "dispatch/relay.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/monotonic_clock.h"
#include "core/socket_setup.h"
#include "core/tcp_stream.h"
#include "dispatch/conn_table.h"
#include "dispatch/relay_buffer_pool.h"
#include "dispatch/sniff.h"

namespace quor {

namespace {
constexpr uint64_t kWantLargeThreshold = 16384;
// Pieces one in-place write hands the destination: a full receive window of
// MTU-size segments.
constexpr size_t kInPlacePieces = 64;
}

Relay::Relay(EventLoop& loop, StreamPtr client, StreamPtr remote, RelayBufferPool* pool, ClosedFn onClosed)
    : loop_(loop), client_(std::move(client)), remote_(std::move(remote)), pool_(pool),
      onClosed_(std::move(onClosed)) {}

Relay::~Relay() {
  *alive_ = false;
  if (lingerTimer_) loop_.cancelTimer(lingerTimer_);
  if (deliverTimer_) loop_.cancelTimer(deliverTimer_);
  if (stalledCheckTimer_) loop_.cancelTimer(stalledCheckTimer_);
  if (silenceTimer_) loop_.cancelTimer(silenceTimer_);
  unsubscribe(0);
  unsubscribe(1);
  releaseBuffer(upload_);
  releaseBuffer(download_);
}

void Relay::releaseBuffer(Direction& d) {
  if (d.lent) d.dst->returnWriteBuffer();
  else if (d.buffer && pool_) pool_->release(d.buffer);
  d.buffer = nullptr;
  d.large = false;
  d.lent = false;
}

Error Relay::start() {
  upload_.src = client_.get();
  upload_.dst = remote_.get();
  download_.src = remote_.get();
  download_.dst = client_.get();
  spliceable_ = dynamic_cast<TcpStream*>(client_.get()) && dynamic_cast<TcpStream*>(remote_.get());
  // A stream that frames what it is given (TLS, a proxy protocol) would make
  // a record of every small piece: it gets whole buffers instead.
  upload_.gather = dynamic_cast<TcpStream*>(remote_.get()) != nullptr;
  download_.gather = dynamic_cast<TcpStream*>(client_.get()) != nullptr;
  if (!preface_.empty()) {
    clientSpoke_ = true;
    flushPreface();
    if (closed_) return Error::Closed;
  }
  Error e = subscribe(0);
  if (e != Error::Ok) return e;
  e = subscribe(1);
  if (e != Error::Ok) {
    unsubscribe(0);
    return e;
  }
  // A protocol stream may hold bytes that came with its handshake's last
  // read (a server that speaks first); its socket will not signal them again.
  for (int s = 0; s < 2; ++s) {
    if (!(side(s)->pending() & Event::Readable)) continue;
    std::shared_ptr<bool> alive = alive_;
    loop_.post([this, s, alive] {
      if (*alive && !closed_) onReady(s, Event::Readable);
    });
  }
  // A plain socket holds no request to flush: an idle connection to one
  // then costs no timer and no turn with a relay buffer.
  if (!clientSpoke_ && !remote_->plainSocket()) armSilenceFlush();
  return Error::Ok;
}

void Relay::armSilenceFlush() {
  std::weak_ptr<bool> alive = alive_;
  silenceTimer_ = loop_.addTimer(kSilentClientFlushMs, [this, alive] {
    if (alive.expired()) return;
    silenceTimer_ = 0;
    // A client that ended without a byte has had its end passed on.
    if (closed_ || clientSpoke_ || upload_.ended) return;
    // A writable turn of the remote: its flush sends the request, and a
    // failure is met as any flush failure.
    onReady(1, Event::Writable);
  });
}

uint32_t Relay::interestOf(int s) const {
  const Direction& reads = s == 0 ? upload_ : download_;
  const Direction& writes = s == 0 ? download_ : upload_;
  uint32_t ev = 0;
  if (reads.pending == 0 && !reads.ended && !reads.waitRoom) ev |= Event::Readable;
  // A failed remote is only read from: its flush would fail again.
  if (s == 1 && remoteFailed_) return ev;
  bool prefaceLeft = s == 1 && prefaceWritten_ < preface_.size();
  Stream* st = side(s);
  if (writes.pending > 0 || writes.waitRoom || prefaceLeft || (st && (st->pending() & Event::Writable)))
    ev |= Event::Writable;
  return ev;
}

Error Relay::subscribe(int s) {
  Stream* st = side(s);
  if (!st) return Error::Closed;
  if (st->isVirtual()) {
    std::weak_ptr<bool> alive = alive_;
    st->setReadyCallback([this, s, alive](uint32_t ev) {
      if (alive.expired()) return;
      onReady(s, ev);
    });
    interest_[s] = static_cast<uint8_t>(interestOf(s));
    st->setInterest(interest_[s]);
    subscribed_[s] = true;
    return Error::Ok;
  }
  interest_[s] = static_cast<uint8_t>(interestOf(s));
  Error e = loop_.watch(st->pollHandle(), interest_[s], [this, s](Socket, uint32_t ev) { onReady(s, ev); });
  if (e == Error::Ok) subscribed_[s] = true;
  return e;
}

void Relay::unsubscribe(int s) {
  Stream* st = side(s);
  if (!st || !subscribed_[s]) return;
  subscribed_[s] = false;
  if (st->isVirtual()) {
    st->setInterest(0);
    st->setReadyCallback({});
  } else {
    loop_.unwatch(st->pollHandle());
  }
}

void Relay::updateInterest() {
  for (int s = 0; s < 2; ++s) {
    if (!subscribed_[s]) continue;
    Stream* st = side(s);
    uint32_t want = interestOf(s);
    // Level-triggered readiness: only a change needs a system call.
    if (want == interest_[s] && !st->isVirtual()) continue;
    interest_[s] = static_cast<uint8_t>(want);
    if (st->isVirtual()) st->setInterest(want);
    else loop_.modify(st->pollHandle(), want);
  }
  // A remote not read (its bytes wait for room at the client) is not
  // watched: its reset would go unnoticed.
  if (subscribed_[1] && !(interest_[1] & Event::Readable) && !download_.ended) armStalledRemoteCheck();
}

void Relay::onReady(int s, uint32_t events) {
  // Waiting to reset the client, nothing more is read or written: a turn
  // posted before (a read budget's resume) would end the wait early.
  if (closed_ || resetPending_) return;
  // A virtual stream may report readiness from inside a read or write of
  // ours (a failure it found there): pumping again then would read into the
  // buffer the outer read is filling, over the bytes it hands us.
  if (inReady_) {
    deferred_[s] |= static_cast<uint8_t>(events);
    return;
  }
  inReady_ = true;
  handleReady(s, events);
  while (!closed_ && (deferred_[0] || deferred_[1])) {
    for (int i = 0; i < 2 && !closed_; ++i) {
      uint32_t ev = deferred_[i];
      deferred_[i] = 0;
      if (ev) handleReady(i, ev);
    }
  }
  deferred_[0] = deferred_[1] = 0;
  inReady_ = false;
}

void Relay::handleReady(int s, uint32_t events) {
  if (closed_) return;
  Direction& reads = s == 0 ? upload_ : download_;
  Direction& writes = s == 0 ? download_ : upload_;
  if (reads.ended && (events & Event::Readable) && !(interest_[s] & Event::Readable)) {
    // A side that has sent its end and now reports unasked can only have
    // failed (a reset after its FIN): the other side is closed at once, not
    // at the idle limit.
    uint8_t probe;
    IoResult r = side(s)->read(&probe, 1);
    if (r.error != Error::Ok && r.error != Error::Again && r.error != Error::Eof) {
      readEnded(reads, r.error);
      return;
    }
  }
  if ((events & Event::Writable) && !(s == 1 && remoteFailed_)) {
    Error f = side(s)->flush();
    if (f != Error::Ok && f != Error::Again) {
      if (s == 1) {
        remoteFailed(f, fmt::format("Disconnect: remote error: {}", errorName(f)));
      } else {
        resetSide(1);
        setReason(fmt::format("Disconnect: client error: {}", errorName(f)));
        close();
        return;
      }
    } else if (flushPending(writes) && !closed_) {
      pump(writes);
    }
  }
  if (!closed_) pump(reads);
  if (closeWhenFlushed_ && !closed_) closeIfFlushed();
  if (!closed_) updateInterest();
}

// A stream that encrypts or frames may still hold output after the relay has
// handed it everything; closing before it drains would cut the tail off.
void Relay::closeIfFlushed() {
  for (int s = 0; s < 2; ++s) {
    Stream* st = side(s);
    if (!st) continue;
    Error f = st->flush();
    if (f != Error::Ok && f != Error::Again) break;
    if (st->pending() & Event::Writable) return;
  }
  setReason(endReason_);
  close();
}

bool Relay::flushPreface() {
  while (prefaceWritten_ < preface_.size()) {
    IoResult r = remote_->write(preface_.data() + prefaceWritten_, preface_.size() - prefaceWritten_);
    if (r.error == Error::Ok) {
      prefaceWritten_ += r.bytes;
      noteProgress();
      if (connTable_) connTable_->addUpload(connId_, r.bytes);
      continue;
    }
    if (r.error == Error::Again) return false;
    remoteFailed(r.error, fmt::format("Disconnect: write to remote failed: {}", errorName(r.error)));
    return false;
  }
  if (!preface_.empty()) {
    std::vector<uint8_t>().swap(preface_);
    prefaceWritten_ = 0;
  }
  return true;
}

bool Relay::flushPending(Direction& d) {
  if (&d == &upload_ && !flushPreface()) return false;
  if (d.splice) return flushPipe(d);
  if (d.inPlace) return flushInPlace(d);
  while (d.written < d.pending) {
    IoResult r = d.dst->write(d.buffer + d.written, d.pending - d.written);
    if (r.error == Error::Ok) {
      d.written += r.bytes;
      if (&d == &download_) clientTaken_ += r.bytes;
      noteProgress();
      continue;
    }
    if (r.error == Error::Again) return false;
    writeFailed(d, r.error);
    return false;
  }
  d.pending = d.written = 0;
  return true;
}

bool Relay::flushInPlace(Direction& d) {
  while (d.pending > 0) {
    std::span<const uint8_t> pieces[kInPlacePieces];
    size_t count = d.src->peekRead(pieces, d.pending);
    // The source let them go (it failed): its next read says so.
    if (count == 0) break;
    IoResult r = static_cast<TcpStream*>(d.dst)->writeGather({pieces, count});
    if (r.error == Error::Ok && r.bytes > 0) {
      d.src->consumeRead(r.bytes);
      d.pending -= std::min(d.pending, r.bytes);
      if (&d == &download_) clientTaken_ += r.bytes;
      noteProgress();
      continue;
    }
    if (r.error == Error::Ok || r.error == Error::Again) return false;
    writeFailed(d, r.error);
    return false;
  }
  d.pending = d.written = 0;
  d.inPlace = false;
  return true;
}

void Relay::writeFailed(Direction& d, Error e) {
  if (&d == &upload_) {
    remoteFailed(e, fmt::format("Disconnect: write to remote failed: {}", errorName(e)));
    return;
  }
  resetSide(1);
  setReason(fmt::format("Disconnect: write to client failed: {}", errorName(e)));
  close();
}

void Relay::remoteFailed(Error e, std::string note) {
  if (remoteFailed_ || closed_) return;
  // Whether the remote answered before it failed shows only once what it
  // still holds is read: the close tells.
  setReason(note);
  remoteFailed_ = true;
  remoteError_ = e;
  std::vector<uint8_t>().swap(preface_);
  prefaceWritten_ = 0;
  // Nothing more is read from the client: its bytes have nowhere to go.
  upload_.ended = true;
  upload_.pending = upload_.written = 0;
  upload_.inPlace = false;
  upload_.waitRoom = false;
  releaseBuffer(upload_);
  if (download_.ended) {
    resetClientWhenDelivered();
    return;
  }
  // The remote's socket tells no more of what it holds (the error was
  // taken by the write): the next turn reads it.
  resumeLater(download_);
  if (!lingering_) {
    lingering_ = true;
    lastActivityMs_ = monotonicMs();
    armLinger(halfClosedIdleMs_);
  }
}

void Relay::noteRead(Direction& d, uint64_t n) {
  bool up = &d == &upload_;
  noteProgress();
  if (up && !clientSpoke_) {
    clientSpoke_ = true;
    if (silenceTimer_) {
      loop_.cancelTimer(silenceTimer_);
      silenceTimer_ = 0;
    }
  }
  if (connTable_) {
    if (up) {
      connTable_->addUpload(connId_, n);
      if (!firstPayloadRecorded_) {
        firstPayloadRecorded_ = true;
        connTable_->setFirstPayload(connId_, classifyPayload({d.buffer, n}, false, 0));
      }
    } else {
      connTable_->addDownload(connId_, n);
    }
  }
}

void Relay::onSideEnded(Direction& d) {
  bool up = &d == &upload_;
  if (endReason_.empty()) endReason_ = up ? "Client closed connection" : "Remote closed connection";
  Direction& other = up ? download_ : upload_;
  bool bothEnded = other.ended && other.pending == 0;
  if (bothEnded && d.dst->plainSocket()) {
    // Both ends are in: closing a plain socket ends it as a half-close would.
    closeWhenFlushed_ = true;
    closeIfFlushed();
    if (closed_) return;
  }
  // Pass the end on once everything read before it has been written.
  d.dst->shutdownWrite();
  if (bothEnded) {
    closeWhenFlushed_ = true;
    closeIfFlushed();
    if (closed_) return;
    updateInterest();
  }
  if (!lingering_) {
    lingering_ = true;
    lastActivityMs_ = monotonicMs();
    armLinger(halfClosedIdleMs_);
  }
}

void Relay::armLinger(uint32_t delayMs) {
  std::weak_ptr<bool> alive = alive_;
  lingerTimer_ = loop_.addTimer(delayMs, [this, alive] {
    if (alive.expired()) return;
    lingerTimer_ = 0;
    // A socket says it has room only once much of its buffer is free: a
    // slow reader may have taken bytes without waking the relay.
    for (int s = 0; s < 2 && !closed_; ++s)
      if (heldFor(s)) onReady(s, Event::Writable);
    if (closed_) return;
    uint64_t idle = monotonicMs() - lastActivityMs_;
    if (idle < halfClosedIdleMs_) {
      armLinger(static_cast<uint32_t>(halfClosedIdleMs_ - idle));
      return;
    }
    // Bytes still held for a peer that stopped taking them are lost: a
    // reset tells it so, where an orderly end would pass the cut as whole.
    if (heldFor(0) || remoteFailed_) resetSide(0);
    if (heldFor(1)) resetSide(1);
    setReason(endReason_);
    close();
  });
}

bool Relay::heldFor(int s) const {
  const Direction& writes = s == 0 ? download_ : upload_;
  if (writes.pending > 0 || (s == 1 && prefaceWritten_ < preface_.size())) return true;
  Stream* st = side(s);
  return st && (st->pending() & Event::Writable);
}

// What a stream decoded may sit inside it, where no socket readiness would
// tell of it: the next turn is asked for explicitly.
void Relay::resumeLater(Direction& d) {
  if (d.resumePosted) return;
  d.resumePosted = true;
  int s = &d == &upload_ ? 0 : 1;
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, s, alive] {
    if (alive.expired()) return;
    (s == 0 ? upload_ : download_).resumePosted = false;
    if (!closed_) onReady(s, Event::Readable);
  });
}

void Relay::pump(Direction& d) {
  bool up = &d == &upload_;
  if (up && !flushPreface()) return;
  uint64_t taken = 0;
  while (true) {
    if (closed_) return;
    if (d.pending > 0) {
      if (!flushPending(d)) return;
      if (closed_) return;
    }
    if (d.ended) {
      releaseBuffer(d);
      return;
    }
    if (d.drained) {
      // The next read would only say Again: the socket reports when more comes.
      d.drained = false;
      if (d.buffer && d.pending == 0) releaseBuffer(d);
      return;
    }
    if (taken >= kReadTurnBudget) {
      resumeLater(d);
      return;
    }
    if (d.splice) {
      pumpSplice(d);
      return;
    }
    d.waitRoom = !d.dst->roomToWrite();
    if (d.waitRoom) {
      releaseBuffer(d);
      return;
    }
    // Bytes lying in the source's own memory go out from there (the first
    // ones are copied: they are looked at).
    if (d.gather && (up ? firstPayloadRecorded_ || !connTable_ : remoteSpoke_)) {
      std::span<const uint8_t> pieces[kInPlacePieces];
      size_t count = d.src->peekRead(pieces, kReadTurnBudget);
      if (count > 0) {
        releaseBuffer(d);
        uint64_t n = 0;
        for (size_t i = 0; i < count; ++i) n += pieces[i].size();
        taken += std::max<uint64_t>(n, kReadTurnBudget / 64);
        d.pending = n;
        d.written = 0;
        d.inPlace = true;
        noteRead(d, n);
        continue;
      }
    }
    // A bulk transfer between two plain sockets moves on without copying.
    if (spliceable_ && d.wantLarge && d.pending == 0) {
      if (auto sp = SocketSplice::create()) {
        releaseBuffer(d);
        d.splice = std::move(sp);
        pumpSplice(d);
        return;
      }
      spliceable_ = false;
    }
    if (d.lent || d.wantLarge) {
      // Read straight into the destination's memory: the write then copies
      // nothing. Bytes written from a loan are the destination's from then on.
      std::span<uint8_t> loan = d.dst->borrowWriteBuffer();
      if (!loan.empty()) {
        if (d.buffer && !d.lent && pool_) pool_->release(d.buffer);
        d.buffer = loan.data();
        d.capacity = static_cast<uint32_t>(loan.size());
        d.large = false;
        d.lent = true;
        d.fresh = false;
      } else if (d.lent) {
        d.dst->returnWriteBuffer();
        d.buffer = nullptr;
        d.lent = false;
      }
    }
    if (!pool_ && !d.lent) {
      setReason("Disconnect: out of relay buffers (too many connections)");
      close();
      return;
    }
    if (d.wantLarge && d.buffer && !d.large && !d.lent && d.pending == 0) {
      if (uint8_t* big = pool_->acquireLarge()) {
        pool_->release(d.buffer);
        d.buffer = big;
        d.large = true;
        d.capacity = static_cast<uint32_t>(RelayBufferPool::kLargeSize);
      }
    }
    if (!d.buffer) {
      if (d.wantLarge) {
        if ((d.buffer = pool_->acquireLarge())) {
          d.large = true;
          d.capacity = static_cast<uint32_t>(RelayBufferPool::kLargeSize);
        }
      }
      if (!d.buffer) {
        d.buffer = pool_->acquire();
        d.large = false;
        d.capacity = static_cast<uint32_t>(pool_->bufferSize());
      }
      if (!d.buffer) {
        setReason("Disconnect: out of relay buffers (too many connections)");
        close();
        return;
      }
      d.fresh = true;
    }
    IoResult r = d.src->read(d.buffer, d.capacity);
    if (r.error == Error::Ok) {
      uint64_t n = r.bytes;
      // A read costs its work even when it brings few bytes (a stream of
      // tiny records): no more than 64 of them per call.
      taken += std::max<uint64_t>(n, kReadTurnBudget / 64);
      d.pending = n;
      d.written = 0;
      d.drained = n < d.capacity && d.src->plainSocket();
      if (n >= kWantLargeThreshold) d.wantLarge = true;
      else if (d.fresh) d.wantLarge = false;
      d.fresh = false;
      noteRead(d, n);
      if (!up) {
        remoteSpoke_ = true;
        if (onFirstResponse_) {
          auto fn = std::move(onFirstResponse_);
          onFirstResponse_ = nullptr;
          fn(*remote_);
          if (closed_) return;
        }
      }
      continue;
    }
    if (r.error == Error::Again) {
      if (d.buffer && d.pending == 0) releaseBuffer(d);
      return;
    }
    readEnded(d, r.error);
    return;
  }
}

void Relay::readEnded(Direction& d, Error e) {
  bool up = &d == &upload_;
  // The end of what a failed remote still held: an Eof here is no orderly end.
  if (!up && remoteFailed_) {
    resetClientWhenDelivered();
    return;
  }
  if (e == Error::Eof) {
    if (!up) noteNoResponse(e);
    if (closed_ || reasonSet_) {
      // The remote never answered: nothing to wait for.
      if (!closed_) close();
      return;
    }
    d.ended = true;
    releaseBuffer(d);
    onSideEnded(d);
    return;
  }
  // A reset (or any failure) of one side is passed on as a reset: an orderly
  // end would let the other peer take a cut-off transfer as complete.
  if (!up) noteNoResponse(e);
  setReason(fmt::format("Disconnect: {} error: {}", up ? "client" : "remote", errorName(e)));
  if (!up) {
    resetClientWhenDelivered();
    return;
  }
  resetSide(1);
  close();
}

uint64_t Relay::clientHeld() const {
  uint64_t n = client_->isVirtual() ? 0 : unsentBytes(client_->socket());
  if (client_->pending() & Event::Writable) ++n;  // queued inside the stream
  return n;
}

void Relay::resetClientWhenDelivered() {
  client_->flush();
  heldForClient_ = clientHeld();
  if (heldForClient_ == 0) {
    resetSide(0);
    close();
    return;
  }
  // Nothing more is read: only the bytes already written go on, and the
  // wait holds no relay buffer.
  unsubscribe(0);
  unsubscribe(1);
  upload_.pending = upload_.written = 0;
  upload_.inPlace = false;
  releaseBuffer(upload_);
  releaseBuffer(download_);
  resetPending_ = true;
  lastDeliveryMs_ = monotonicMs();
  armDelivery();
}

void Relay::armDelivery() {
  std::weak_ptr<bool> alive = alive_;
  deliverTimer_ = loop_.addTimer(kDeliveryPollMs, [this, alive] {
    if (alive.expired()) return;
    deliverTimer_ = 0;
    if (closed_) return;
    client_->flush();
    uint64_t held = clientHeld();
    uint64_t now = monotonicMs();
    if (held < heldForClient_) {
      heldForClient_ = held;
      lastDeliveryMs_ = now;
    }
    if (held == 0 || now - lastDeliveryMs_ >= halfClosedIdleMs_) {
      close();
      return;
    }
    armDelivery();
  });
}

void Relay::armStalledRemoteCheck() {
  if (stalledCheckTimer_ || !remote_ || remote_->socket() < 0) return;
  std::weak_ptr<bool> alive = alive_;
  stalledCheckTimer_ = loop_.addTimer(kStalledRemoteCheckMs, [this, alive] {
    if (alive.expired()) return;
    stalledCheckTimer_ = 0;
    if (closed_ || resetPending_ || download_.ended || !subscribed_[1] || (interest_[1] & Event::Readable)) return;
    // A client still taking bytes gets all the remote sent: the relay
    // reaches the remote's end by reading.
    if (clientTaken_ != clientTakenAtCheck_) {
      clientTakenAtCheck_ = clientTaken_;
      armStalledRemoteCheck();
      return;
    }
    // Asked without reading: what the remote still holds stays for the
    // client if the socket is alive.
    if (socketFailed(remote_->socket())) {
      // Reset (or failed) while a client that takes nothing holds up its
      // bytes: the client is reset once what it was given has left, or
      // when that stalls.
      readEnded(download_, Error::Closed);
      return;
    }
    armStalledRemoteCheck();
  });
}

void Relay::resetSide(int s) {
  if (Stream* st = side(s)) st->abortOnClose();
}

void Relay::pumpSplice(Direction& d) {
  bool up = &d == &upload_;
  uint64_t taken = 0;
  while (!closed_) {
    if (d.pending > 0 && !flushPipe(d)) return;
    if (closed_ || d.ended) return;
    if (taken >= kReadTurnBudget) {
      resumeLater(d);
      return;
    }
    IoResult r = d.splice->fill(d.src->socket(), SocketSplice::kChunk);
    if (r.error == Error::Again) return;
    if (r.error != Error::Ok) {
      readEnded(d, r.error);
      return;
    }
    d.pending = r.bytes;
    d.written = 0;
    taken += r.bytes;
    noteProgress();
    if (connTable_) {
      if (up) connTable_->addUpload(connId_, r.bytes);
      else connTable_->addDownload(connId_, r.bytes);
    }
    if (!up) remoteSpoke_ = true;
  }
}

bool Relay::flushPipe(Direction& d) {
  while (d.pending > 0) {
    IoResult r = d.splice->drain(d.dst->socket(), d.pending);
    if (r.error == Error::Ok) {
      d.pending -= r.bytes;
      if (&d == &download_) clientTaken_ += r.bytes;
      noteProgress();
      continue;
    }
    if (r.error == Error::Again) return false;
    writeFailed(d, r.error);
    return false;
  }
  d.written = 0;
  return true;
}

void Relay::noteNoResponse(Error e) {
  if (remoteSpoke_ || closed_ || !connTable_) return;
  connTable_->setCloseReason(connId_, fmt::format("no response: {}", errorName(e)));
  setReason("Disconnect: remote ended before sending any data");
}

void Relay::setReason(std::string_view text) {
  if (reasonSet_ || closed_ || !connTable_) return;
  reasonSet_ = true;
  connTable_->addNote(connId_, "Connection", std::string(text));
}

void Relay::close() {
  if (closed_) return;
  if (remoteFailed_ && !remoteSpoke_ && connTable_)
    connTable_->setCloseReason(connId_, fmt::format("no response: {}", errorName(remoteError_)));
  closed_ = true;
  if (lingerTimer_) {
    loop_.cancelTimer(lingerTimer_);
    lingerTimer_ = 0;
  }
  if (deliverTimer_) {
    loop_.cancelTimer(deliverTimer_);
    deliverTimer_ = 0;
  }
  if (stalledCheckTimer_) {
    loop_.cancelTimer(stalledCheckTimer_);
    stalledCheckTimer_ = 0;
  }
  if (silenceTimer_) {
    loop_.cancelTimer(silenceTimer_);
    silenceTimer_ = 0;
  }
  if (resetPending_) resetSide(0);
  unsubscribe(0);
  unsubscribe(1);
  std::weak_ptr<bool> alive = alive_;
  auto cb = onClosed_;
  loop_.addTimer(0, [this, alive, cb] {
    if (alive.expired() || !cb) return;
    cb(this);
  });
}

}  // namespace quor
