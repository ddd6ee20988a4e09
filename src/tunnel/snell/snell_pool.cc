#include "tunnel/snell/snell_pool.h"

#include "core/log.h"
#include "core/monotonic_clock.h"

namespace quor {

SnellPool::~SnellPool() {
  if (sweepTimer_) loop_.cancelTimer(sweepTimer_);
  for (auto& e : entries_) stopWatching(e);
}

SnellPool::Iter SnellPool::find(const SnellConn* conn) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->conn.get() == conn) return it;
  return entries_.end();
}

std::unique_ptr<SnellConn> SnellPool::take() {
  const uint64_t now = now_ ? now_() : monotonicMs();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->idleSince > kIdleMs) {
      auto next = std::next(it);
      erase(it);
      it = next;
      continue;
    }
    if (it->awaitingEof) {
      ++it;
      continue;
    }
    stopWatching(*it);
    auto conn = std::move(it->conn);
    entries_.erase(it);
    return conn;
  }
  return nullptr;
}

void SnellPool::put(std::unique_ptr<SnellConn> conn, bool awaitingEof) {
  if (!conn || !conn->stream || retired_ || conn->generation != generation_ || entries_.size() >= kMaxIdle) return;
  const SnellConn* key = conn.get();
  Entry e;
  e.conn = std::move(conn);
  e.awaitingEof = awaitingEof;
  e.idleSince = now_ ? now_() : monotonicMs();
  entries_.push_front(std::move(e));
  std::weak_ptr<SnellPool> weak = weak_from_this();
  loop_.post([weak, key] {
    if (auto pool = weak.lock()) pool->subscribe(key);
  });
  armSweep();
}

void SnellPool::subscribe(const SnellConn* conn) {
  auto it = find(conn);
  if (it == entries_.end() || it->watching) return;
  Entry& e = *it;
  Stream& s = *e.conn->stream;
  std::weak_ptr<SnellPool> weak = weak_from_this();
  if (s.isVirtual()) {
    e.isVirtual = true;
    s.setReadyCallback([weak, conn](uint32_t ev) {
      if (auto pool = weak.lock()) pool->onIdleEvent(conn, ev);
    });
    e.watching = true;
  } else {
    const Socket sock = s.pollHandle();
    if (sock == kInvalidSocket) {
      erase(it);
      return;
    }
    loop_.unwatch(sock);
    if (loop_.watch(sock, Event::Readable, [weak, conn](Socket, uint32_t ev) {
          if (auto pool = weak.lock()) pool->onIdleEvent(conn, ev);
        }) != Error::Ok) {
      erase(it);
      return;
    }
    e.socket = sock;
    e.watching = true;
  }
  if (!drainIdle(e) || !flushIdle(e)) {
    erase(it);
    return;
  }
  updateInterest(e);
}

void SnellPool::onIdleEvent(const SnellConn* conn, uint32_t events) {
  auto it = find(conn);
  if (it == entries_.end()) return;
  Entry& e = *it;
  if ((events & Event::Writable) && !flushIdle(e)) {
    erase(it);
    return;
  }
  while (true) {
    SnellConn& c = *e.conn;
    const size_t at = c.in.size();
    c.in.resize(at + SnellConn::kReadSize);
    IoResult r = c.stream->read(c.in.data() + at, SnellConn::kReadSize);
    c.in.resize(at + (r.error == Error::Ok ? r.bytes : 0));
    if (r.error == Error::Again) {
      updateInterest(e);
      return;
    }
    if (r.error != Error::Ok || !drainIdle(e)) {
      erase(it);
      return;
    }
  }
}

bool SnellPool::drainIdle(Entry& e) {
  SnellConn& c = *e.conn;
  std::vector<uint8_t> payload;
  while (true) {
    size_t used = 0;
    payload.clear();
    const int code = c.reader->read({c.in.data() + c.inUsed, c.undecoded()}, used, payload);
    c.consume(used);
    if (code == snell::RecordReader::kMore) return true;
    if (code == snell::RecordReader::kFatal || !e.awaitingEof) return false;
    if (code == snell::RecordReader::kEnd) {
      e.awaitingEof = false;
      continue;
    }
    e.discarded += payload.size();
    if (e.discarded > kDiscardLimit) {
      logDebug("[snell] pooled connection discarded {} bytes waiting for server EOF, closing", e.discarded);
      return false;
    }
  }
}

bool SnellPool::flushIdle(Entry& e) {
  Error r = e.conn->flushOut();
  if (r == Error::Again) return true;
  if (r != Error::Ok) return false;
  Error f = e.conn->stream->flush();
  return f == Error::Ok || f == Error::Again;
}

void SnellPool::updateInterest(Entry& e) {
  if (!e.watching) return;
  const bool out = e.conn->unsent() > 0 || (e.conn->stream->pending() & Event::Writable);
  const uint32_t want = out ? Event::Readable | Event::Writable : Event::Readable;
  if (e.isVirtual) e.conn->stream->setInterest(want);
  else loop_.modify(e.socket, want);
}

void SnellPool::stopWatching(Entry& e) {
  if (!e.watching) return;
  e.watching = false;
  if (e.isVirtual) {
    e.conn->stream->setInterest(0);
    e.conn->stream->setReadyCallback({});
  } else {
    loop_.unwatch(e.socket);
  }
  e.socket = kInvalidSocket;
}

void SnellPool::erase(Iter it) {
  stopWatching(*it);
  entries_.erase(it);
}

void SnellPool::armSweep() {
  if (sweepTimer_ || entries_.empty()) return;
  std::weak_ptr<SnellPool> weak = weak_from_this();
  sweepTimer_ = loop_.addTimer(kSweepMs, [weak] {
    if (auto pool = weak.lock()) pool->sweep();
  });
}

void SnellPool::sweep() {
  sweepTimer_ = 0;
  const uint64_t now = now_ ? now_() : monotonicMs();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now - it->idleSince > kIdleMs) erase(it);
    it = next;
  }
  armSweep();
}

void SnellPool::clear() {
  ++generation_;
  while (!entries_.empty()) erase(entries_.begin());
}

void SnellPool::retire() {
  retired_ = true;
  clear();
}

}  // namespace quor
