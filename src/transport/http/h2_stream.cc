#include "transport/http/h2_stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "transport/http/h2_session.h"

namespace quor {

namespace {
constexpr size_t kCompactAfter = 262143;

}  // namespace

std::vector<std::pair<std::string, std::string>> h2RequestFields(const HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> f;
  f.emplace_back(":method", req.method);
  if (req.isExtendedConnect()) f.emplace_back(":protocol", req.protocol);
  f.emplace_back(":authority", req.authority);
  if (!req.isPlainConnect()) {
    f.emplace_back(":scheme", req.scheme);
    f.emplace_back(":path", req.path);
  }
  if (req.hasBody && req.contentLength) f.emplace_back("content-length", std::to_string(*req.contentLength));
  for (auto& h : req.headers) f.push_back(h);
  return f;
}

H2Stream::H2Stream(Private, std::shared_ptr<H2Session> session, bool hasBody)
    : session_(std::move(session)), hasBody_(hasBody) {}

H2Stream::~H2Stream() {
  ready_ = nullptr;
  onResponse_ = nullptr;
  auto session = std::move(session_);
  if (!session) return;
  session->streamGone(this);
  bool skipRest = false;
  if (session->alive_ && session->lib_) {
    if (unread() > 0) nghttp2_session_consume_connection(session->lib_, unread());
    if (!closed_) {
      nghttp2_submit_rst_stream(session->lib_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
      closed_ = true;
    }
    Error e = session->sendPending();
    if (e > Error::Again) {
      session->killAll(e);
      skipRest = true;
    }
  }
  if (skipRest) return;
  if (session->streams_.empty()) {
    session->idleSince_ = monotonicMs();
    if (session->draining_) {
      session->killAll(Error::Closed);
      return;
    }
  }
  if (session->alive_) session->updateInterest();
}

IoResult H2Stream::read(void* buf, size_t len) {
  if (len == 0) return IoResult::ok(0);
  size_t n = std::min(len, unread());
  if (n > 0) {
    std::memcpy(buf, recv_.data() + recvOff_, n);
    recvOff_ += n;
    if (recvOff_ == recv_.size()) {
      recv_.clear();
      recvOff_ = 0;
    } else if (recvOff_ > kCompactAfter) {
      recv_.erase(recv_.begin(), recv_.begin() + static_cast<ptrdiff_t>(recvOff_));
      recvOff_ = 0;
    }
    if (session_ && session_->alive_ && session_->lib_) {
      // Bytes granted under a window since lowered go back to the
      // connection only: the stream's credit stays at the lower window.
      const size_t keep = closed_ ? n : std::min<size_t>(n, uncredited_);
      uncredited_ -= closed_ ? 0 : keep;
      if (keep) nghttp2_session_consume_connection(session_->lib_, keep);
      if (n > keep) nghttp2_session_consume(session_->lib_, id_, n - keep);
      auto session = session_;  // the user may destroy this stream from a callback further down
      Error e = session->sendPending();
      if (e <= Error::Again)
        session->updateInterest();
      else
        session->killSoon(e);
    }
    return IoResult::ok(n);
  }
  if (closed_) return IoResult::fail(error_ == Error::Ok ? Error::Eof : error_);
  return IoResult::fail(session_ && session_->isUsable() ? Error::Again : Error::Eof);
}

void H2Stream::setReceiveWindow(uint32_t window) {
  if (closed_ || !session_ || !session_->alive_ || !session_->lib_ || window == receiveWindow_ || window == 0 ||
      window > 0x7fffffff)
    return;
  if (nghttp2_session_set_local_window_size(session_->lib_, NGHTTP2_FLAG_NONE, id_, static_cast<int32_t>(window)) !=
      0)
    return;
  // nghttp2 lowers a window by not crediting the difference, yet credits
  // every byte consumed afterwards; reads of that many bytes are therefore
  // not consumed on the stream. Raising it again undoes that first.
  if (receiveWindow_ != 0 && window < receiveWindow_) {
    uncredited_ += receiveWindow_ - window;
  } else if (receiveWindow_ != 0) {
    uncredited_ -= std::min<uint64_t>(uncredited_, window - receiveWindow_);
  }
  receiveWindow_ = window;
  auto session = session_;
  Error e = session->sendPending();
  if (e <= Error::Again)
    session->updateInterest();
  else
    session->killSoon(e);
}

IoResult H2Stream::write(const void* data, size_t len) {
  if (!session_) return IoResult::fail(Error::Closed);
  if (!hasBody_) return IoResult::fail(Error::Proto);
  if (writeShut_) return IoResult::fail(Error::Closed);
  if (closed_) return IoResult::fail(error_ == Error::Ok ? Error::Closed : error_);
  if (!session_->alive_) return IoResult::fail(Error::Closed);
  auto session = session_;
  if (queuedBytes() >= kMaxQueued) {
    Error e = session->sendPending();
    if (e > Error::Again) {
      session->killSoon(e);
      return IoResult::fail(e);
    }
    if (queuedBytes() >= kMaxQueued) return IoResult::fail(Error::Again);
  }
  if (len == 0) return IoResult::ok(0);
  size_t n = std::min(len, kMaxQueued - queuedBytes());
  auto* p = static_cast<const uint8_t*>(data);
  send_.insert(send_.end(), p, p + n);
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(session->lib_, id_);
  }
  Error e = session->sendPending();
  if (e > Error::Again) {
    session->killSoon(e);
    return IoResult::fail(e);
  }
  session->updateInterest();
  return IoResult::ok(n);
}

Error H2Stream::shutdownWrite() {
  if (!session_) return Error::Closed;
  if (writeShut_ || !hasBody_) return Error::Ok;
  writeShut_ = true;
  if (!session_->alive_ || closed_) return Error::Ok;
  auto session = session_;
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(session->lib_, id_);
  }
  Error e = session->sendPending();
  if (e <= Error::Again)
    session->updateInterest();
  else
    session->killSoon(e);
  return Error::Ok;
}

Error H2Stream::flush() {
  if (!session_ || !session_->isUsable()) return Error::Closed;
  return session_->sendPending();
}

Socket H2Stream::pollHandle() const {
  if (!session_ || !session_->transport_) return kInvalidSocket;
  return session_->transport_->pollHandle();
}

void H2Stream::setInterest(uint32_t events) {
  interest_ = events;
  if (session_ && session_->alive_) session_->updateInterest();
}

}  // namespace quor
