#include "proxy/anytls/anytls_session.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/socks_addr.h"

namespace quor {

namespace {
constexpr const char* kAnyTlsJunkHint = "after the TLS handshake: not an AnyTLS server, or a wrong password?";
}  // namespace

using anytls::Cmd;

std::shared_ptr<AnyTlsSession> AnyTlsSession::create(EventLoop& loop, StreamPtr conn, const std::string& password,
                                                     anytls::PaddingScheme scheme, uint64_t maxStreams) {
  if (!conn) return nullptr;
  const bool isVirtual = conn->isVirtual();
  const Socket sock = conn->socket();
  if (!isVirtual && sock == kInvalidSocket) return nullptr;
  std::shared_ptr<AnyTlsSession> s(new AnyTlsSession(loop, std::move(conn), std::move(scheme), maxStreams));
  s->self_ = s;
  s->isVirtual_ = isVirtual;
  s->outBytes_ = anytls::buildAuth(password, s->scheme_, s->rng_);
  s->chunkSizes_.push_back(s->outBytes_.size());
  const std::string settings = anytls::buildSettings(s->scheme_);
  anytls::appendFrame(s->heldFrames_, Cmd::Settings, 0,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(settings.data()), settings.size()));
  // The callbacks hold a plain pointer: unregister runs before destruction.
  AnyTlsSession* raw = s.get();
  if (isVirtual) {
    s->conn_->setReadyCallback([raw](uint32_t ev) { raw->onEvent(ev); });
    s->conn_->setInterest(Event::Readable | Event::Writable);
  } else {
    if (loop.watch(sock, Event::Readable | Event::Writable, [raw](Socket, uint32_t ev) { raw->onEvent(ev); }) !=
        Error::Ok)
      return nullptr;
    s->watchedSocket_ = sock;
  }
  s->registered_ = true;
  return s;
}

AnyTlsSession::AnyTlsSession(EventLoop& loop, StreamPtr conn, anytls::PaddingScheme scheme, uint64_t maxStreams)
    : loop_(loop),
      conn_(std::move(conn)),
      scheme_(std::move(scheme)),
      rng_(anytls::seedRng()),
      maxStreams_(maxStreams ? maxStreams : 1),
      idleSince_(monotonicMs()) {}

AnyTlsSession::~AnyTlsSession() {
  unregister();
  if (drainTimer_) loop_.cancelTimer(drainTimer_);
}

std::unique_ptr<AnyTlsMuxStream> AnyTlsSession::openStream(const Endpoint& target, bool beyondLimit) {
  if (!alive_ || writeFailed_ || (!beyondLimit && streams_.size() >= maxStreams_)) return nullptr;
  const uint32_t id = ++lastStreamId_;
  queue(Cmd::Open, id);
  holdFrames_ = false;
  std::vector<uint8_t> addr;
  writeSocksAddr(addr, target);
  queue(Cmd::Data, id, addr);
  Error e = flushWrites();
  if (e != Error::Ok && e != Error::Again) {
    writeFailed(e);
    return nullptr;
  }
  auto stream = std::make_unique<AnyTlsMuxStream>(self_.lock(), id);
  streams_[id] = stream.get();
  idleSince_ = 0;
  updateInterest();
  return stream;
}

void AnyTlsSession::close(Error reason) {
  if (!alive_) return;
  alive_ = false;
  unregister();
  if (drainTimer_) loop_.cancelTimer(drainTimer_);
  drainTimer_ = 0;
  if (reason != Error::Eof) logDebug("[anytls] session closed: {}", errorName(reason));
  std::vector<uint32_t> ids;
  for (auto& [id, st] : streams_) ids.push_back(id);
  for (uint32_t id : ids) endStream(id, reason);
}

// Marks a stream's receive side ended and tells it at once; the callback may
// destroy the stream.
void AnyTlsSession::endStream(uint32_t id, Error reason) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->remoteClosed_) return;
  AnyTlsMuxStream* st = it->second;
  st->remoteClosed_ = true;
  st->endError_ = reason;
  if ((st->interest_ & Event::Readable) && st->readyCallback_) {
    auto cb = st->readyCallback_;
    cb(Event::Readable);
  }
}

bool AnyTlsSession::isIdleFor(uint64_t ms) const {
  return streams_.empty() && idleSince_ != 0 && monotonicMs() - idleSince_ >= ms;
}

bool AnyTlsSession::readBlocked() const {
  for (auto& [id, st] : streams_)
    if (st->unread() >= kStreamRxLimit) return true;
  return false;
}

// A frame the server has begun but not finished that may be this stream's
// answer: its header names the stream, or is too short to name any while
// this stream is the session's only one.
bool AnyTlsSession::answerBegun(uint32_t id) const {
  if (inBytes_.empty()) return false;
  if (inBytes_.size() < 5) {
    const Cmd c = Cmd(inBytes_[0]);
    return streams_.size() == 1 && (c == Cmd::Data || c == Cmd::Fin || c == Cmd::OpenResult);
  }
  const uint32_t named = uint32_t(inBytes_[1]) << 24 | uint32_t(inBytes_[2]) << 16 | uint32_t(inBytes_[3]) << 8 |
                         uint32_t(inBytes_[4]);
  return named == id;
}

void AnyTlsSession::onEvent(uint32_t events) {
  auto keep = self_.lock();
  if (!keep || !alive_) return;
  if ((events & Event::Writable) && !writeFailed_) {
    Error e = flushWrites();
    if (e != Error::Ok && e != Error::Again) writeFailed(e);
  }
  uint8_t buf[kReadChunk];
  for (int reads = 0; !readBlocked(); ++reads) {
    if (reads == kReadsPerEvent) {
      notifySoon();  // a server that never pauses must not hold the loop
      break;
    }
    IoResult r = conn_->read(buf, sizeof buf);
    if (r.error == Error::Again) break;
    if (r.error != Error::Ok) {
      readFailed(r.error);
      return;
    }
    inBytes_.insert(inBytes_.end(), buf, buf + r.bytes);
    bytesIn_ += r.bytes;
    if (writeFailed_) lastHeardMs_ = monotonicMs();
    Error e = processFrames();
    if (e != Error::Ok) {
      close(e);
      return;
    }
    if (!alive_) return;
  }
  // Answers to what was read (heartbeats) go out now, not at the next
  // writable event.
  if (unwritten() > 0 && !writeFailed_) {
    Error e = flushWrites();
    if (e != Error::Ok && e != Error::Again) writeFailed(e);
  }
  notifyStreams();
  updateInterest();
}

// A stream ends with its FIN: a cut inside a frame, a reset, bytes that are
// no TLS, and an end of the session before a stream's FIN lose what
// followed, so the streams still open end with an error.
void AnyTlsSession::readFailed(Error e) {
  const std::string who = name_.empty() ? "" : "'" + name_ + "' ";
  if (writeFailed_) {
    size_t open = 0;
    for (auto& [id, st] : streams_)
      if (!st->remoteClosed_) ++open;
    if (open > 0)
      logWarn("[anytls] {}a write to the server failed ({}) and its reads ended ({}): cutting {} open stream(s)", who,
              errorName(writeError_), errorName(e), open);
    close(writeError_);
    return;
  }
  Error end = e;
  if (e == Error::Eof && inBytes_.empty()) {
    size_t open = 0;
    for (auto& [id, st] : streams_)
      if (!st->remoteClosed_) ++open;
    if (open > 0) {
      end = Error::Proto;
      logWarn("[anytls] {}the server ended the session before the FIN of {} open stream(s): their transfers were cut",
              who, open);
    }
  } else if (e == Error::Eof) {
    end = Error::Proto;
    const size_t have = inBytes_.size();
    const size_t frame =
        anytls::kFrameHeader + (have >= anytls::kFrameHeader ? (size_t(inBytes_[5]) << 8 | inBytes_[6]) : 0);
    if (framesSeen_) {
      logWarn("[anytls] {}the server ended the session {} bytes before the end of a frame: the transfer was cut", who,
              frame - have);
    } else if (!junkReported_) {
      // What a web server behind the TLS port sends.
      junkReported_ = true;
      logWarn("[anytls] the server ended the session inside a frame ({} bytes left over) {}", have, kAnyTlsJunkHint);
    }
  } else if (e == Error::Proto && !framesSeen_ && !junkReported_) {
    junkReported_ = true;
    logWarn("[anytls] the server sent bytes that are no TLS records {}", kAnyTlsJunkHint);
  } else if (e != Error::Eof && !streams_.empty()) {
    logWarn("[anytls] {}the session to the server failed ({}), cutting {} open stream(s)", who, errorName(e),
            streams_.size());
  }
  close(end);
}

// A write that fails (most often a reset from the server) leaves unread what
// the server sent before it: the session stops writing but reads on, frames
// and all, until the read side ends, and only then fails its open streams.
void AnyTlsSession::writeFailed(Error e) {
  if (!alive_ || writeFailed_) return;
  writeFailed_ = true;
  writeError_ = e;
  logDebug("[anytls] a write to the server failed ({}), reading what it sent before", errorName(e));
  outBytes_.clear();
  chunkSizes_.clear();
  heldFrames_.clear();
  writtenTotal_ = chunkIndex_ = chunkWritten_ = 0;
  lastHeardMs_ = monotonicMs();
  armDrainTimer(drainMs_);
  updateInterest();
  notifySoon();
}

// Time spent waiting on a stream's reader does not count, nor time the
// server spent sending: only a server that neither ends nor sends for the
// whole bound while the streams have room is cut.
void AnyTlsSession::armDrainTimer(uint32_t ms) {
  drainTimer_ = loop_.addTimer(ms, [weak = self_] {
    auto s = weak.lock();
    if (!s) return;
    s->drainTimer_ = 0;
    if (!s->alive_) return;
    if (s->readBlocked()) {
      s->armDrainTimer(s->drainMs_);
      return;
    }
    const uint64_t quiet = monotonicMs() - s->lastHeardMs_;
    if (quiet < s->drainMs_) {
      s->armDrainTimer(static_cast<uint32_t>(s->drainMs_ - quiet));
      return;
    }
    logWarn("[anytls] {}the server neither ended nor sent for {} ms after a write to it failed, cutting {} stream(s)",
            s->name_.empty() ? "" : "'" + s->name_ + "' ", s->drainMs_, s->streams_.size());
    s->close(s->writeError_);
  });
}

void AnyTlsSession::notifyStreams() {
  std::vector<uint32_t> ids;
  for (auto& [id, st] : streams_) ids.push_back(id);
  // A stream told it may write learns of a failed write from its write.
  const bool roomToWrite = alive_ && unwritten() <= kOutLimit;
  const bool wasAlive = alive_;
  for (uint32_t id : ids) {
    if (wasAlive && !alive_) break;
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    AnyTlsMuxStream* st = it->second;
    uint32_t ev = 0;
    if ((st->unread() > 0 || st->remoteClosed_) && (st->interest_ & Event::Readable)) ev |= Event::Readable;
    if (roomToWrite && (st->interest_ & Event::Writable)) ev |= Event::Writable;
    if (ev && st->readyCallback_) {
      auto cb = st->readyCallback_;
      cb(ev);
    }
  }
}

Error AnyTlsSession::processFrames() {
  size_t at = 0;
  Error result = Error::Ok;
  anytls::Frame f;
  while (size_t used = anytls::parseFrame(std::span<const uint8_t>(inBytes_).subspan(at), f)) {
    at += used;
    if (f.cmd <= uint8_t(Cmd::ServerSettings)) framesSeen_ = true;
    if (Cmd(f.cmd) == Cmd::ServerSettings || Cmd(f.cmd) == Cmd::OpenResult) repliesFirst_ = true;
    if (Cmd(f.cmd) == Cmd::Data || Cmd(f.cmd) == Cmd::Fin || Cmd(f.cmd) == Cmd::OpenResult) {
      if (auto it = streams_.find(f.streamId); it != streams_.end()) it->second->heard_ = true;
    }
    switch (Cmd(f.cmd)) {
      case Cmd::Data: {
        auto it = streams_.find(f.streamId);
        if (it != streams_.end() && !it->second->remoteClosed_)
          it->second->rx_.insert(it->second->rx_.end(), f.data.begin(), f.data.end());
        break;
      }
      case Cmd::Fin:
        endStream(f.streamId);
        break;
      case Cmd::OpenResult:
        if (!f.data.empty()) {
          logWarn("[anytls] stream {} open failed: {}", f.streamId, anytls::serverText(f.data));
          endStream(f.streamId);
        }
        break;
      case Cmd::Alert:
        logWarn("[anytls] server alert: {}", anytls::serverText(f.data));
        result = Error::Closed;
        break;
      case Cmd::PaddingUpdate: {
        auto s = anytls::PaddingScheme::parseText(
            std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size()));
        if (s.stopCount != 0 && s.valid()) {
          scheme_ = std::move(s);
          logDebug("[anytls] adopted server-provided padding scheme (stop={})", scheme_.stopCount);
        } else if (s.stopCount != 0) {
          logDebug("[anytls] ignored a server padding scheme with sizes a waste frame cannot hold");
        }
        break;
      }
      case Cmd::HeartbeatRequest:
        // As with WebSocket pings, a server that asks on while our answers
        // wait unwritten is cut off, not queued for.
        if (unwritten() > 0 && ++heartbeatsUnread_ > kMaxHeartbeatsUnread) {
          logWarn("[anytls] the server sent {} heartbeats without reading our answers, closing",
                  heartbeatsUnread_ - 1);
          result = Error::Closed;
          break;
        }
        queue(Cmd::HeartbeatReply, f.streamId);
        break;
      case Cmd::Waste:
      case Cmd::Open:
      case Cmd::Settings:
      case Cmd::HeartbeatReply:
      case Cmd::ServerSettings:
        break;
      default:
        // Skipped, as a newer server's command would be; but a session that
        // hears them is more often talking to something that is no AnyTLS
        // server (a web page after a wrong password), so it is said once.
        if (!junkReported_) {
          junkReported_ = true;
          logWarn("[anytls] the server sent a frame of unknown command {} ({} bytes) {}", f.cmd, f.data.size(),
                  kAnyTlsJunkHint);
        }
        break;
    }
    if (result != Error::Ok || !alive_) break;
  }
  if (alive_) inBytes_.erase(inBytes_.begin(), inBytes_.begin() + at);
  return result;
}

void AnyTlsSession::queue(Cmd cmd, uint32_t id, std::span<const uint8_t> data) {
  if (writeFailed_) return;
  std::vector<uint8_t> frame;
  anytls::appendFrame(frame, cmd, id, data);
  queueFrame(std::move(frame));
}

void AnyTlsSession::queueFrame(std::vector<uint8_t> frame) {
  if (holdFrames_) {
    heldFrames_.insert(heldFrames_.end(), frame.begin(), frame.end());
    return;
  }
  if (heldFrames_.empty()) {
    writePacket(frame);
    return;
  }
  heldFrames_.insert(heldFrames_.end(), frame.begin(), frame.end());
  std::vector<uint8_t> packet;
  packet.swap(heldFrames_);
  writePacket(packet);
}

void AnyTlsSession::writePacket(std::span<const uint8_t> packet) {
  std::vector<int32_t> sizes;
  if (paddingActive_) {
    ++packetIndex_;
    if (packetIndex_ < scheme_.stopCount) sizes = scheme_.packetSizes(packetIndex_, rng_);
    else paddingActive_ = false;
  }
  if (sizes.empty()) {
    outBytes_.insert(outBytes_.end(), packet.begin(), packet.end());
    chunkSizes_.push_back(packet.size());
    return;
  }
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> chunks;
  anytls::splitPacket(packet, sizes, bytes, chunks);
  outBytes_.insert(outBytes_.end(), bytes.begin(), bytes.end());
  chunkSizes_.insert(chunkSizes_.end(), chunks.begin(), chunks.end());
}

Error AnyTlsSession::flushWrites() {
  if (!conn_) return Error::Closed;
  while (chunkIndex_ < chunkSizes_.size()) {
    const uint64_t left = chunkSizes_[chunkIndex_] - chunkWritten_;
    IoResult r = conn_->write(outBytes_.data() + writtenTotal_, left);
    if (r.error == Error::Again) {
      compactWrites();
      return Error::Again;
    }
    if (r.error != Error::Ok) return r.error;
    writtenTotal_ += r.bytes;
    chunkWritten_ += r.bytes;
    if (chunkWritten_ == chunkSizes_[chunkIndex_]) {
      chunkWritten_ = 0;
      ++chunkIndex_;
    }
  }
  outBytes_.clear();
  chunkSizes_.clear();
  writtenTotal_ = chunkIndex_ = chunkWritten_ = 0;
  heartbeatsUnread_ = 0;  // the server takes what we send
  // The TLS layer may still hold ciphertext of the last chunk.
  return conn_->flush();
}

void AnyTlsSession::compactWrites() {
  const uint64_t done = writtenTotal_ - chunkWritten_;
  if (done < kCompactAt) return;
  outBytes_.erase(outBytes_.begin(), outBytes_.begin() + done);
  chunkSizes_.erase(chunkSizes_.begin(), chunkSizes_.begin() + chunkIndex_);
  writtenTotal_ = chunkWritten_;
  chunkIndex_ = 0;
}

void AnyTlsSession::updateInterest() {
  if (!alive_ || !registered_) return;
  const bool blocked = readBlocked();
  uint32_t want = blocked ? 0 : Event::Readable;
  if (!writeFailed_ && (chunkIndex_ < chunkSizes_.size() || (conn_->pending() & Event::Writable)))
    want |= Event::Writable;
  if (isVirtual_) conn_->setInterest(want);
  else loop_.modify(watchedSocket_, want);
  // Bytes the TLS layer decoded while reading was paused wake no socket.
  if (readPaused_ && !blocked && (conn_->pending() & Event::Readable)) notifySoon();
  readPaused_ = blocked;
}

// Runs one readable pass later: for readiness no socket event will bring.
void AnyTlsSession::notifySoon() {
  if (notifyQueued_) return;
  notifyQueued_ = true;
  loop_.post([weak = self_] {
    if (auto s = weak.lock()) {
      s->notifyQueued_ = false;
      if (s->alive_) s->onEvent(Event::Readable);
      else s->notifyStreams();
    }
  });
}

void AnyTlsSession::unregister() {
  if (!registered_) return;
  registered_ = false;
  if (isVirtual_) {
    conn_->setInterest(0);
    conn_->setReadyCallback({});
  } else {
    loop_.unwatch(watchedSocket_);
  }
}

IoResult AnyTlsSession::writeStream(uint32_t id, const void* data, size_t len) {
  if (!alive_) return IoResult::fail(Error::Closed);
  if (writeFailed_) return IoResult::fail(writeError_);
  Error e = flushWrites();
  if (e != Error::Ok && e != Error::Again) {
    writeFailed(e);
    return IoResult::fail(e);
  }
  if (e == Error::Again && unwritten() > kOutLimit) return IoResult::fail(Error::Again);
  if (len == 0) return IoResult::ok(0);
  const size_t n = std::min(len, anytls::kMaxFrameData);
  queue(Cmd::Data, id, std::span<const uint8_t>(static_cast<const uint8_t*>(data), n));
  e = flushWrites();
  if (e != Error::Ok && e != Error::Again) {
    writeFailed(e);
    return IoResult::fail(e);
  }
  updateInterest();
  return IoResult::ok(n);
}

void AnyTlsSession::sendFin(uint32_t id) {
  if (!alive_ || writeFailed_) return;
  queue(Cmd::Fin, id);
  Error e = flushWrites();
  if (e != Error::Ok && e != Error::Again) {
    writeFailed(e);
    return;
  }
  updateInterest();
}

AnyTlsMuxStream::~AnyTlsMuxStream() {
  AnyTlsSession& s = *session_;
  if (!finSent_ && s.alive_) s.sendFin(id_);
  s.streams_.erase(id_);
  if (s.streams_.empty()) s.idleSince_ = monotonicMs();
  if (s.alive_) s.updateInterest();
}

IoResult AnyTlsMuxStream::read(void* buf, size_t len) {
  if (len == 0) return IoResult::ok(0);
  if (unread() > 0) {
    const size_t n = std::min<uint64_t>(len, unread());
    std::memcpy(buf, rx_.data() + rxOffset_, n);
    rxOffset_ += n;
    if (rxOffset_ == rx_.size()) {
      rx_.clear();
      rxOffset_ = 0;
      if (session_->alive_) session_->updateInterest();
    }
    return IoResult::ok(n);
  }
  if (!remoteClosed_ && session_->alive_) return IoResult::fail(Error::Again);
  return IoResult::fail(remoteClosed_ ? endError_ : Error::Closed);
}

IoResult AnyTlsMuxStream::write(const void* data, size_t len) { return session_->writeStream(id_, data, len); }

Error AnyTlsMuxStream::shutdownWrite() {
  if (!finSent_) {
    finSent_ = true;
    session_->sendFin(id_);
  }
  return Error::Ok;
}

Error AnyTlsMuxStream::flush() {
  if (!session_->alive_) return Error::Ok;
  if (session_->writeFailed_) return session_->writeError_;
  Error e = session_->flushWrites();
  if (e != Error::Ok && e != Error::Again) session_->writeFailed(e);
  return e;
}

Socket AnyTlsMuxStream::pollHandle() const { return session_->conn_ ? session_->conn_->pollHandle() : kInvalidSocket; }

void AnyTlsMuxStream::setInterest(uint32_t events) {
  const bool newlyReadable = (events & Event::Readable) && !(interest_ & Event::Readable);
  interest_ = events;
  if (session_->alive_) session_->updateInterest();
  // Bytes or an end that arrived before the interest bring no further event.
  if (newlyReadable && (unread() > 0 || remoteClosed_)) session_->notifySoon();
}

}  // namespace quor
