#include "mitm/h2_upstream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "mitm/session.h"
#include "transport/http/h2_session.h"
#include "transport/http/h2_stream.h"

namespace quor::mitm {

namespace {

constexpr size_t kUpstreamRead = 16384;

// Connection-specific fields have no place in HTTP/2; Host becomes :authority
// and the framing is HTTP/2's own.
bool droppedRequestField(std::string_view lower, std::string_view value) {
  return lower == "host" || lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length" ||
         (lower == "te" && !equalsIgnoreCase(value, "trailers"));
}

std::string originPath(const std::string& target) {
  if (target.empty() || target[0] == '/' || target == "*") return target;
  size_t scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? std::string("/") : target.substr(slash);
}

// The grown-window budget in use, over every adapter (all on loop threads;
// atomic only so that loops on other threads cannot tear it).
std::atomic<size_t> gGrown{0};

template <typename T>
void destroyLater(EventLoop& loop, std::unique_ptr<T> p) {
  if (!p) return;
  auto holder = std::make_shared<std::unique_ptr<T>>(std::move(p));
  loop.addTimer(0, [holder] { holder->reset(); });
}

}  // namespace

H2Upstream::H2Upstream(Private, EventLoop& loop, std::string authority)
    : loop_(loop), authority_(std::move(authority)) {}

std::unique_ptr<H2Upstream> H2Upstream::create(EventLoop& loop, StreamPtr tls, std::string authority) {
  auto up = std::make_unique<H2Upstream>(Private{}, loop, authority);
  H2Settings s;
  s.name = "mitm " + authority;
  s.streamWindow = kStreamWindow;
  up->session_ = H2Session::create(loop, std::move(tls), s);
  if (!up->session_) return nullptr;
  std::weak_ptr<bool> weak = up->alive_;
  H2Upstream* self = up.get();
  up->session_->onClosed = [weak, self](Error e) {
    if (weak.expired() || self->stream_) return;  // an open stream reports the end itself
    self->fail(e == Error::Ok ? Error::Closed : e);
  };
  return up;
}

size_t H2Upstream::grownWindowBytes() { return gGrown.load(); }

H2Upstream::~H2Upstream() {
  claimGrowth(0);
  alive_.reset();
  if (notifyTimer_) loop_.cancelTimer(notifyTimer_);
  stream_.reset();
  if (session_) {
    session_->onClosed = nullptr;
    session_->killAll(Error::Closed);
  }
}

IoResult H2Upstream::read(void* buf, size_t len) {
  resumeAfterStall();
  if (outOff_ == out_.size()) pump();
  if (outOff_ < out_.size()) {
    size_t n = std::min(len, out_.size() - outOff_);
    std::memcpy(buf, out_.data() + outOff_, n);
    outOff_ += n;
    // A reader that takes less than what waits would otherwise never see
    // the buffer empty, and it would keep every byte of the download.
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
    } else if (outOff_ >= Session::kBackPressureBytes) {
      out_.erase(0, outOff_);
      outOff_ = 0;
    }
    pump();
    return IoResult::ok(n);
  }
  if (error_ != Error::Ok) return IoResult::fail(error_ == Error::Closed ? Error::Eof : error_);
  return IoResult::fail(Error::Again);
}

IoResult H2Upstream::write(const void* data, size_t len) {
  if (error_ != Error::Ok || writeShut_) return IoResult::fail(Error::Closed);
  size_t held = in_.size() + reqBody_.size();
  if (held >= kMaxBuffered) return IoResult::fail(Error::Again);
  size_t n = std::min(len, kMaxBuffered - held);
  in_.append(static_cast<const char*>(data), n);
  pump();
  return IoResult::ok(n);
}

Error H2Upstream::shutdownWrite() {
  writeShut_ = true;
  return Error::Ok;
}

// Request bytes the adapter or its stream hold, short of the origin's
// window, are output still queued, not sent.
uint32_t H2Upstream::pending() const {
  const size_t queued = in_.size() + reqBody_.size() + (stream_ ? stream_->queuedBytes() : 0);
  return (outOff_ < out_.size() ? Event::Readable : 0) | (queued > 0 ? Event::Writable : 0);
}

size_t H2Upstream::heldBytes() const {
  return in_.size() + reqBody_.size() + out_.size() +
         (stream_ ? stream_->queuedBytes() + stream_->unreadBytes() : 0);
}

void H2Upstream::pump() {
  for (int round = 0; round < 64 && error_ == Error::Ok; ++round) {
    bool progress = pumpRequest();
    if (error_ != Error::Ok) break;
    progress |= pumpResponse();
    if (!progress) break;
  }
}

bool H2Upstream::startRequest(const h1::Request& head) {
  HttpRequest r;
  r.method = head.method;
  r.scheme = "https";
  const std::string* host = head.headers.find("Host");
  r.authority = host && !host->empty() ? *host : authority_;
  r.path = originPath(head.target);
  for (const auto& [name, value] : head.headers) {
    std::string lower = toLowerAscii(name);
    if (droppedRequestField(lower, value)) continue;
    r.headers.add(std::move(lower), value);
  }
  if (!h1::requestBodyFraming(head, reqFraming_)) return false;
  switch (reqFraming_.kind) {
    case h1::BodyKind::None: break;
    case h1::BodyKind::ContentLength:
      r.hasBody = reqFraming_.length > 0;
      r.contentLength = reqFraming_.length;
      break;
    case h1::BodyKind::Chunked: r.hasBody = true; break;
    default: return false;  // no upgrades over HTTP/2
  }
  stream_ = session_->openStream(r);
  if (!stream_) return false;
  std::weak_ptr<bool> weak = alive_;
  stream_->setResponseCallback([this, weak] {
    if (weak.expired()) return;
    onResponseHead();
    pump();
    notify();
  });
  stream_->setReadyCallback([this, weak](uint32_t) {
    if (weak.expired()) return;
    pump();
    notify();
  });
  stream_->setInterest(Event::Readable | Event::Writable);
  method_ = head.method;
  lastTakeMs_ = monotonicMs();
  window_ = kStreamWindow;
  taken_ = 0;
  claimGrowth(0);
  headSent_ = false;
  reqLeft_ = reqFraming_.kind == h1::BodyKind::ContentLength ? reqFraming_.length : 0;
  reqChunks_ = h1::ChunkedReader();
  reqBody_.clear();
  reqBodyEnded_ = !r.hasBody;
  req_ = r.hasBody ? Req::Body : Req::Sent;
  return true;
}

bool H2Upstream::pumpRequest() {
  bool progress = false;
  if (req_ == Req::Head) {
    if (stream_ || in_.empty()) return false;  // one exchange at a time
    uint64_t len = 0;
    h1::ParseStatus st = h1::scanHeadEnd(scan_, in_, len);
    if (st == h1::ParseStatus::Incomplete) return false;
    h1::Request head;
    if (st != h1::ParseStatus::Complete ||
        h1::parseRequestHead(std::string_view(in_).substr(0, len), head) != h1::ParseStatus::Complete) {
      fail(Error::Proto);
      return true;
    }
    in_.erase(0, len);
    scan_.resume = 0;
    if (!startRequest(head)) {
      logDebug("[mitm] {} request cannot go over HTTP/2", authority_);
      fail(Error::Proto);
      return true;
    }
    progress = true;
  }
  if (req_ == Req::Body) {
    if (reqFraming_.kind == h1::BodyKind::ContentLength) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(reqLeft_, in_.size()));
      reqBody_.append(in_, 0, n);
      in_.erase(0, n);
      reqLeft_ -= n;
      if (reqLeft_ == 0) reqBodyEnded_ = true;
    } else if (!reqBodyEnded_ && !in_.empty()) {
      auto r = reqChunks_.feed(in_, reqBody_);
      in_.erase(0, r.consumed);
      if (r.error) {
        fail(Error::Proto);
        return true;
      }
      reqBodyEnded_ = r.done;
      progress |= r.consumed > 0;
    }
    while (!reqBody_.empty()) {
      IoResult w = stream_->write(reqBody_.data(), reqBody_.size());
      if (!w.isOk()) {
        if (w.error == Error::Again) break;
        fail(w.error);
        return true;
      }
      reqBody_.erase(0, w.bytes);
      progress = true;
    }
    if (reqBodyEnded_ && reqBody_.empty()) {
      stream_->shutdownWrite();
      req_ = Req::Sent;
      progress = true;
    }
  }
  return progress;
}

void H2Upstream::onResponseHead() {
  if (!stream_ || headSent_) return;
  h1::Response r;
  r.version = "HTTP/1.1";
  r.status = stream_->status();
  r.reason = reasonPhrase(r.status);
  if (r.reason.empty()) r.reason = "OK";
  uint64_t length = 0;
  bool hasLength = false;
  for (const auto& [name, value] : stream_->headers()) {
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
    if (name == "content-length") hasLength = true;
    r.headers.add(name, value);
  }
  if (hasLength && !h1::contentLength(r.headers, length)) hasLength = false;
  respNoBody_ = method_ == "HEAD" || r.status == 204 || r.status == 304 || r.status < 200;
  respChunked_ = !respNoBody_ && !hasLength;
  if (respChunked_) {
    r.headers.remove("content-length");
    r.headers.add("transfer-encoding", "chunked");
  }
  out_ += h1::serializeResponseHead(r);
  headSent_ = true;
}

bool H2Upstream::pumpResponse() {
  if (!stream_) return false;
  if (!headSent_) {
    if (stream_->hasResponse()) {
      onResponseHead();
      return true;
    }
    if (stream_->isClosed()) {
      fail(stream_->error() == Error::Ok ? Error::Proto : stream_->error());
      return true;
    }
    return false;
  }
  bool progress = false;
  char buf[kUpstreamRead];
  // Only what the session takes is read, and so given back to the origin's
  // window: a client that does not read holds the origin.
  if (out_.size() - outOff_ >= Session::kBackPressureBytes) {
    adjustWindow(false);
    return false;
  }
  while (out_.size() - outOff_ < Session::kBackPressureBytes) {
    IoResult r = stream_->read(buf, sizeof buf);
    if (r.isOk()) {
      progress = true;
      taken_ += r.bytes;
      if (respNoBody_) continue;
      if (respChunked_) h1::appendChunk(out_, std::string_view(buf, r.bytes));
      else out_.append(buf, r.bytes);
      continue;
    }
    if (r.error == Error::Again) {
      adjustWindow(true);
      break;
    }
    if (r.error != Error::Eof) {
      if (stream_->resetCode() == NGHTTP2_FLOW_CONTROL_ERROR)
        logWarn("[mitm] {} sent more on its HTTP/2 stream than the window allows (flow-control error): the response "
                "is cut short, and the client sees it reset",
                authority_);
      // A stream that closed without its end cut the body: the session must
      // see a failure, not the end of the connection.
      fail(r.error == Error::Closed ? Error::Io : r.error);
      return true;
    }
    if (respChunked_) out_ += h1::kLastChunk;
    endExchange();
    return true;
  }
  if (stream_ && out_.size() - outOff_ >= Session::kBackPressureBytes) adjustWindow(false);
  return progress;
}

// `readerWaits`: the session took all the stream had. Having taken a whole
// window that way, the window and not the client sets the pace: it doubles.
void H2Upstream::adjustWindow(bool readerWaits) {
  if (!stream_) return;
  const size_t unread = stream_->unreadBytes();
  uint32_t next = window_;
  if (readerWaits && taken_ >= window_ && window_ < kMaxStreamWindow) {
    next = std::min(kMaxStreamWindow, window_ * 2);
    if (!claimGrowth(next - kStreamWindow)) next = window_;
  }
  if (next != window_) {
    window_ = next;
    taken_ = 0;
    stream_->setReceiveWindow(window_);
  }
  // The share stays taken while bytes granted under a larger window wait.
  const size_t holds = std::max<size_t>(window_, unread);
  if (holds <= claimed_ + kStreamWindow) claimGrowth(holds > kStreamWindow ? holds - kStreamWindow : 0);
}

// The session reads again. After a pause of kStallMs with more than the
// first window waiting (not a pause of the origin's), its client had
// stopped: the window goes back to kStreamWindow before these reads give
// any of it back, so the origin is not granted the grown window again for a
// client that may stop again. One that keeps up grows it anew.
void H2Upstream::resumeAfterStall() {
  const uint64_t now = monotonicMs();
  if (stream_ && window_ > kStreamWindow && now - lastTakeMs_ >= kStallMs &&
      stream_->unreadBytes() >= kStreamWindow) {
    window_ = kStreamWindow;
    taken_ = 0;
    stream_->setReceiveWindow(window_);
  }
  lastTakeMs_ = now;
}

// Sets this adapter's share of the budget to `target`; false (and no
// change) when a larger share does not fit.
bool H2Upstream::claimGrowth(size_t target) {
  if (target > claimed_) {
    const size_t more = target - claimed_;
    size_t cur = gGrown.load();
    do {
      if (cur + more > kGrownWindowBudget) return false;
    } while (!gGrown.compare_exchange_weak(cur, cur + more));
  } else {
    gGrown -= claimed_ - target;
  }
  claimed_ = target;
  return true;
}

void H2Upstream::endExchange() {
  claimGrowth(0);
  destroyLater(loop_, std::move(stream_));
  // A response that ended before its request body leaves unread request
  // bytes behind: this connection cannot carry another exchange.
  if (req_ != Req::Sent) error_ = Error::Closed;
  req_ = Req::Head;
  headSent_ = false;
}

void H2Upstream::fail(Error e) {
  if (error_ == Error::Ok) error_ = e;
  claimGrowth(0);
  destroyLater(loop_, std::move(stream_));
  notify();
}

void H2Upstream::notify() {
  if (notifyTimer_ || !ready_) return;
  std::weak_ptr<bool> weak = alive_;
  notifyTimer_ = loop_.addTimer(0, [this, weak] {
    if (weak.expired()) return;
    notifyTimer_ = 0;
    if (ready_) ready_(Event::Readable | Event::Writable);
  });
}

}  // namespace quor::mitm
