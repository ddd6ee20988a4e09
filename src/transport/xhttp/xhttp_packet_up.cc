// The packet-up upload of an XhttpStream: written bytes are buffered and
// leave as numbered POSTs of known length, spaced by a drawn interval, with
// at most 16 sequence numbers in flight.
#include <algorithm>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "transport/xhttp/xhttp_stream.h"

namespace quor {

namespace {

constexpr uint64_t kDefaultPostBytes = 1000000;
constexpr uint64_t kMaxSeqInFlight = 15;  // newest minus oldest
// Connections switched to in a row without one taking a POST: a server that
// refuses every request must not make us open connections without end.
constexpr uint32_t kMaxUploadSwitches = 3;

}  // namespace

void XhttpStream::drawPostLimits() {
  maxPostBytes_ = pickFromRange(rng_, options_.maxEachPost);
  if (maxPostBytes_ == 0) maxPostBytes_ = kDefaultPostBytes;
  postIntervalMs_ = pickFromRange(rng_, options_.minPostIntervalMs);
}

IoResult XhttpStream::writePacketUp(const uint8_t* data, size_t len) {
  if (len == 0) return {0, Error::Ok};
  std::shared_ptr<bool> alive = alive_;
  if (uploadBuffer_.size() >= maxPostBytes_) {
    flushChunk(false);
    if (!*alive) return {0, Error::Closed};
    if (failed_) return {0, error_ == Error::Ok ? Error::Closed : error_};
  }
  if (uploadBuffer_.size() >= maxPostBytes_) return {0, Error::Again};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, maxPostBytes_ - uploadBuffer_.size()));
  uploadBuffer_.insert(uploadBuffer_.end(), data, data + n);
  flushChunk(false);
  return {n, Error::Ok};
}

void XhttpStream::flushChunk(bool force) {
  if (failed_) return;
  std::shared_ptr<bool> alive = alive_;
  reapPosts();
  if (!*alive || failed_) return;
  if (inFlightPost_) {
    continuePost();
    if (!*alive || failed_ || inFlightPost_) return;
  }
  if (uploadBuffer_.empty() || tooManyPosts()) return;
  const uint64_t now = monotonicMs();
  if (!force && lastPostMs_ != 0 && now - lastPostMs_ < postIntervalMs_) {
    if (!timerId_) armIntervalTimer(std::max<uint64_t>(1, postIntervalMs_ - (now - lastPostMs_)));
    return;
  }
  const XhttpConnPtr& c = uploadConn_;
  if (!c || !c->transport || !c->transport->isUsable() || c->transport->isDraining() ||
      (c->usesLeft == 0 && !freshUploadConn_) ||
      (c->maxRequests != 0 && c->maxRequests < c->transport->activeCount() + 1) ||
      (c->expiresAtMs != 0 && now >= c->expiresAtMs)) {
    switchUploadConn();
    return;
  }
  auto post = std::make_unique<XhttpPost>();
  post->seq = nextSeq_;
  post->body = std::move(uploadBuffer_);
  uploadBuffer_.clear();
  const uint64_t size = post->body.size();
  // A transport may run other streams' callbacks from here.
  std::shared_ptr<HttpTransport> transport = c->transport;
  post->exchange = transport->request(buildRequest(
      "POST", uploadPath_ + sessionId_ + "/" + std::to_string(post->seq) + uploadQuery_, true, size, Leg::Upload));
  if (!*alive || failed_) return;
  if (!post->exchange) {
    // Nothing is lost and no sequence number is used: the bytes wait for
    // the next connection.
    uploadBuffer_ = std::move(post->body);
    switchUploadConn();
    return;
  }
  freshUploadConn_ = false;
  uploadSwitches_ = 0;
  // A timer armed for the previous interval must not force the next POST
  // out early.
  if (timerId_) {
    loop_.cancelTimer(timerId_);
    timerId_ = 0;
  }
  // The interval runs from when the request went out: opening it can take
  // a while on a busy machine.
  const uint64_t sentMs = monotonicMs();
  logDebug("[xhttp] sid={} upload POST seq={} sent ({} bytes, at {} ms)", sessionId_, post->seq, size, sentMs);
  ++nextSeq_;
  lastPostMs_ = sentMs;
  drawPostLimits();
  post->exchange->setResponseCallback([this] { onPostResponse(); });
  post->exchange->setReadyCallback([this](uint32_t ev) { onPostEvent(ev); });
  inFlightPost_ = std::move(post);
  inFlightPost_->exchange->setInterest(Event::Readable | Event::Writable);
  if (!*alive || failed_) return;
  continuePost();
}

void XhttpStream::switchUploadConn() {
  if (uploadSwitches_ >= kMaxUploadSwitches) {
    fail(Error::Io, "packet-up connection switch failed");
    return;
  }
  requestUploadConn();
}

void XhttpStream::armIntervalTimer(uint64_t delayMs) {
  std::shared_ptr<bool> alive = alive_;
  timerId_ = loop_.addTimer(static_cast<uint32_t>(delayMs), [this, alive] {
    if (!*alive) return;
    timerId_ = 0;
    flushChunk(true);
    if (*alive && !failed_) writableNotification();
  });
}

void XhttpStream::continuePost() {
  if (!inFlightPost_ || !inFlightPost_->exchange) return;
  // Writing to an exchange may run other streams' callbacks, which can end
  // this stream or its POST: look again after each call.
  std::shared_ptr<bool> alive = alive_;
  XhttpPost* p = inFlightPost_.get();
  auto same = [&] { return *alive && !failed_ && inFlightPost_.get() == p; };
  while (p->written < p->body.size()) {
    IoResult r = p->exchange->write(p->body.data() + p->written, p->body.size() - p->written);
    if (!same()) return;
    if (r.error == Error::Again || (r.error == Error::Ok && r.bytes == 0)) return;
    if (r.error != Error::Ok) {
      fail(r.error, "packet-up POST write failed");
      return;
    }
    p->written += r.bytes;
  }
  p->exchange->shutdownWrite();
  if (!same()) return;
  p->bodyDone = true;
  std::vector<uint8_t>().swap(p->body);
  p->exchange->setInterest(Event::Readable);
  if (!same()) return;
  outstandingPosts_.push_back(std::move(inFlightPost_));
  if (!uploadBuffer_.empty()) flushChunk(writeShut_);
}

void XhttpStream::reapPosts() {
  for (auto it = outstandingPosts_.begin(); it != outstandingPosts_.end();) {
    HttpExchange& e = *(*it)->exchange;
    if (!e.isClosed()) {
      ++it;
      continue;
    }
    if (e.error() != Error::Ok && e.status() == 0) {
      fail(e.error(), "packet-up POST received no response");
      return;
    }
    e.setReadyCallback(nullptr);
    e.setResponseCallback(nullptr);
    // This may run inside the exchange's own callback: let it go from a task.
    std::shared_ptr<HttpExchange> gone(std::move((*it)->exchange));
    loop_.post([gone] {});
    it = outstandingPosts_.erase(it);
  }
}

bool XhttpStream::tooManyPosts() const {
  uint64_t oldest = nextSeq_;
  for (const auto& p : outstandingPosts_) oldest = std::min(oldest, p->seq);
  if (inFlightPost_) oldest = std::min(oldest, inFlightPost_->seq);
  return nextSeq_ - oldest > kMaxSeqInFlight;
}

void XhttpStream::onPostResponse() {
  auto check = [this](XhttpPost& p) {
    if (!p.exchange || !p.exchange->hasResponse()) return true;
    const int32_t status = p.exchange->status();
    if (!p.responseLogged) {
      p.responseLogged = true;
      logDebug("[xhttp] sid={} upload POST seq={} response {} ({} ms)", sessionId_, p.seq, status,
               monotonicMs() - startMs_);
    }
    if (status != 200) {
      fail(Error::Proto, "packet-up POST seq=" + std::to_string(p.seq) + " response " + std::to_string(status));
      return false;
    }
    return true;
  };
  if (inFlightPost_ && !check(*inFlightPost_)) return;
  for (auto& p : outstandingPosts_)
    if (!check(*p)) return;
}

void XhttpStream::onPostEvent(uint32_t events) {
  if (failed_) return;
  std::shared_ptr<bool> alive = alive_;
  if (events & Event::Readable) {
    auto discard = [this](XhttpPost& p) {
      if (!p.exchange) return true;
      char buf[1024];
      IoResult r;
      do {
        r = p.exchange->read(buf, sizeof buf);
      } while (r.error == Error::Ok && r.bytes > 0);
      if (r.error != Error::Ok && r.error != Error::Again && r.error != Error::Eof) {
        fail(r.error, "packet-up POST stream ended abnormally");
        return false;
      }
      return true;
    };
    if (inFlightPost_ && !discard(*inFlightPost_)) return;
    for (auto& p : outstandingPosts_)
      if (!discard(*p)) return;
  }
  if (events & Event::Writable) {
    continuePost();
    if (!*alive || failed_) return;
  }
  reapPosts();
  if (!*alive || failed_) return;
  if (!uploadBuffer_.empty()) {
    flushChunk(false);
    if (!*alive || failed_) return;
  }
  writableNotification();
}

void XhttpStream::requestUploadConn() {
  if (waitingForConn_) return;
  waitingForConn_ = true;
  if (dialer_ && (!dialerAlive_ || *dialerAlive_)) {
    // Never the connection that could not take the POST.
    dialer_->acquireFor(*this, uploadConn_.get());
    return;
  }
  dialer_ = nullptr;
  std::shared_ptr<bool> alive = alive_;
  loop_.post([this, alive] {
    if (*alive) fail(Error::Closed, "dialer released, cannot open upload request");
  });
}

void XhttpStream::onUploadConn(XhttpConnPtr conn) {
  waitingForConn_ = false;
  if (!conn) {
    fail(Error::Io, "packet-up connection switch failed");
    return;
  }
  logDebug("[xhttp] packet-up sid={} upload switched to new connection (seq={})", sessionId_, nextSeq_);
  uploadConn_ = std::move(conn);
  freshUploadConn_ = true;
  ++uploadSwitches_;
  std::shared_ptr<bool> alive = alive_;
  flushChunk(false);
  if (*alive && !failed_) writableNotification();
}

void XhttpStream::writableNotification() {
  if (!inFlightPost_ && (interest_ & Event::Writable) && uploadBuffer_.size() < maxPostBytes_ && !tooManyPosts())
    notify(Event::Writable);
}

}  // namespace quor
