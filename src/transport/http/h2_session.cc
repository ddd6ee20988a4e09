#include "transport/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/random.h"
#include "transport/http/h2_stream.h"

namespace quor {

namespace {
constexpr size_t kReadChunk = 16384;
// Reads per wake-up: a connection with megabytes waiting would otherwise
// keep the loop from every other socket until it has taken them all.
constexpr int kReadsPerWake = 16;

uint32_t leadingDigits(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '9' && v < 100000; ++i) v = v * 10 + (p[i] - '0');
  return v;
}
}  // namespace

// The nghttp2 callbacks. All run inside mem_recv / mem_send on the loop
// thread; they only change session and stream state, never call users.
struct H2Session::Callbacks {
  static H2Session& of(void* user) { return *static_cast<H2Session*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = of(user).findStream(frame->hd.stream_id);
    if (!s) return 0;
    // A block after the final head is a trailer; anything before it is a
    // (possibly interim) response head.
    s->inResponseBlock_ = frame->headers.cat == NGHTTP2_HCAT_RESPONSE ||
                          (frame->headers.cat == NGHTTP2_HCAT_HEADERS && !s->hasResponse_);
    if (s->inResponseBlock_) {
      s->headers_.clear();
      s->status_ = 0;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = of(user).findStream(frame->hd.stream_id);
    if (!s || !s->inResponseBlock_) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == ":status") {
      s->status_ = static_cast<int32_t>(leadingDigits(value, valuelen));
    } else if (n.empty() || n[0] != ':') {
      s->headers_.add(std::string(n), std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& self = of(user);
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (H2Stream* s = self.findStream(frame->hd.stream_id)) s->remoteEnded_ = true;
    }
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self.peerSettingsReceived) {
          self.peerSettingsReceived = true;
          if (self.onPeerSettings) {
            std::weak_ptr<H2Session> weak = self.weak_from_this();
            self.loop_.post([weak] {
              auto s = weak.lock();
              if (!s || !s->onPeerSettings) return;
              auto fn = std::move(s->onPeerSettings);
              s->onPeerSettings = nullptr;
              fn();
            });
          }
        }
        break;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) self.pingSentAt_ = 0;
        break;
      case NGHTTP2_GOAWAY:
        self.draining_ = true;
        if (frame->goaway.error_code != 0)
          logWarn("{} received GOAWAY error={} last_stream={}", self.tag_, frame->goaway.error_code,
                  frame->goaway.last_stream_id);
        break;
      case NGHTTP2_HEADERS: {
        H2Stream* s = self.findStream(frame->hd.stream_id);
        if (!s || !s->inResponseBlock_) break;
        s->inResponseBlock_ = false;
        if (s->status_ >= 200 || s->status_ == 0) {
          s->hasResponse_ = true;
          s->responsePending_ = true;
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* lib, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Stream* s = of(user).findStream(id);
    if (!s) {
      nghttp2_session_consume_connection(lib, len);
      return 0;
    }
    s->recv_.insert(s->recv_.end(), data, data + len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Stream* s = of(user).findStream(id);
    if (!s) return 0;
    s->closed_ = true;
    s->deferred_ = false;
    s->resetCode_ = code;
    if (code != 0) {
      s->error_ = Error::Proto;
      logDebug("[h2] stream {} closed with error code {}", id, code);
    } else if (!s->hasResponse_) {
      s->error_ = Error::Proto;
    } else if (!s->remoteEnded_) {
      // A reset without an error code still cuts the body (a tunnel's
      // bytes) short: only END_STREAM ends it.
      s->error_ = Error::Closed;
      logDebug("[h2] stream {} reset before its end", id);
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    H2Stream* s = of(user).findStream(id);
    if (!s) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = std::min(length, s->queuedBytes());
    if (n > 0) {
      std::memcpy(buf, s->send_.data() + s->sendOff_, n);
      s->sendOff_ += n;
      if (s->sendOff_ == s->send_.size()) {
        s->send_.clear();
        s->sendOff_ = 0;
      } else if (s->sendOff_ > 262143) {
        s->send_.erase(s->send_.begin(), s->send_.begin() + static_cast<ptrdiff_t>(s->sendOff_));
        s->sendOff_ = 0;
      }
    }
    if (s->queuedBytes() == 0 && s->writeShut_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      s->deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  static ssize_t selectPadding(nghttp2_session*, const nghttp2_frame* frame, size_t maxPayload, void* user) {
    H2Session& self = of(user);
    size_t len = frame->hd.length;
    if (frame->hd.type != NGHTTP2_DATA) return static_cast<ssize_t>(len);
    H2Stream* s = self.findStream(frame->hd.stream_id);
    if (!s || s->paddedFrames_ >= static_cast<int32_t>(self.settings_.paddedFrames) || len >= maxPayload)
      return static_cast<ssize_t>(len);
    ++s->paddedFrames_;
    return static_cast<ssize_t>(std::min(maxPayload, len + randomBelow(256)));
  }

  static int onError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
    logWarn("{} protocol error: {} (if first frame is not SETTINGS, peer likely does not support HTTP/2 or h2 was "
            "not negotiated)",
            of(user).tag_, std::string_view(msg, len));
    return 0;
  }
};

std::shared_ptr<H2Session> H2Session::create(EventLoop& loop, StreamPtr transport, H2Settings settings) {
  if (!transport) return nullptr;
  auto s = std::make_shared<H2Session>(Private{}, loop, std::move(transport), std::move(settings));
  if (!s->init()) return nullptr;
  return s;
}

H2Session::H2Session(Private, EventLoop& loop, StreamPtr transport, H2Settings settings)
    : loop_(loop), transport_(std::move(transport)), settings_(std::move(settings)) {
  tag_ = settings_.name.empty() ? "[h2]" : "[h2 '" + settings_.name + "']";
}

bool H2Session::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_error_callback2(cbs, Callbacks::onError);
  if (settings_.paddedFrames > 0) nghttp2_session_callbacks_set_select_padding_callback(cbs, Callbacks::selectPadding);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Window space goes back to the peer only as the user reads.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, settings_.maxConcurrentStreams);
  int rv = nghttp2_session_client_new2(&lib_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    lib_ = nullptr;
    return false;
  }

  uint32_t window = 0;
  if (settings_.browserLike) {
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kBrowserHeaderTable},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kBrowserStreamWindow},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kBrowserMaxHeaderList}};
    rv = nghttp2_submit_settings(lib_, NGHTTP2_FLAG_NONE, iv, 4);
    window = kBrowserConnectionWindow;
  } else {
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.maxConcurrentStreams},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.streamWindow}};
    rv = nghttp2_submit_settings(lib_, NGHTTP2_FLAG_NONE, iv, 3);
    if (settings_.connectionWindow > 65535) window = settings_.connectionWindow;
  }
  if (rv != 0) return false;
  if (window != 0 && nghttp2_session_set_local_window_size(lib_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window)) != 0)
    return false;

  pingInterval_ = nextPingInterval();
  idleSince_ = lastReceive_ = monotonicMs();

  virtualTransport_ = transport_->isVirtual();
  if (virtualTransport_) {
    // The session outlives every ready callback it installs: killAll and the
    // destructor replace it with an empty one first.
    transport_->setReadyCallback([this](uint32_t ev) { onReady(ev); });
    transport_->setInterest(Event::Readable | Event::Writable);
  } else {
    Socket s = transport_->socket();
    if (s == kInvalidSocket) return false;
    if (loop_.watch(s, Event::Readable | Event::Writable, [this](Socket, uint32_t ev) { onReady(ev); }) != Error::Ok)
      return false;
    watched_ = s;
    watchedInterest_ = Event::Readable | Event::Writable;
  }

  Error e = sendPending();
  if (e > Error::Again) {
    killAll(e);
    return false;
  }
  armTimer();
  return true;
}

H2Session::~H2Session() {
  if (timer_) loop_.cancelTimer(timer_);
  if (resumeTimer_) loop_.cancelTimer(resumeTimer_);
  if (watched_ != kInvalidSocket) loop_.unwatch(watched_);
  if (transport_ && virtualTransport_) transport_->setReadyCallback(nullptr);
  if (lib_) nghttp2_session_del(lib_);
}

uint32_t H2Session::nextPingInterval() const {
  if (settings_.pingIntervalMs == 0) return 0;
  return settings_.pingIntervalMs + randomBelow(settings_.pingJitterMs + 1);
}

H2Stream* H2Session::findStream(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

HttpExchangePtr H2Session::request(const HttpRequest& req) { return openStream(req); }

std::unique_ptr<H2Stream> H2Session::openStream(const HttpRequest& req) {
  if (!alive_ || draining_ || !lib_) return nullptr;
  if (req.isExtendedConnect() && !peerAllowsExtendedConnect()) return nullptr;

  auto fields = h2RequestFields(req);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& f : fields) nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.first.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(f.second.data())), f.first.size(), f.second.size(),
                   NGHTTP2_NV_FLAG_NONE});

  auto stream = std::make_unique<H2Stream>(H2Stream::Private{}, shared_from_this(), req.hasBody);
  nghttp2_data_provider body{};
  body.read_callback = Callbacks::readBody;
  int32_t id = nghttp2_submit_request(lib_, nullptr, nva.data(), nva.size(), req.hasBody ? &body : nullptr, nullptr);
  if (id < 0) {
    logWarn("{} submit_request failed: {}", tag_, nghttp2_strerror(id));
    stream->session_.reset();
    return nullptr;
  }
  stream->id_ = id;
  streams_[id] = stream.get();
  idleSince_ = 0;
  ++streamsOpened_;
  probeBeforeReuse();
  Error e = sendPending();
  if (e > Error::Again) {
    killAll(e);
    return nullptr;
  }
  updateInterest();
  return stream;
}


bool H2Session::peerAllowsExtendedConnect() const {
  return peerSettingsReceived && lib_ &&
         nghttp2_session_get_remote_settings(lib_, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
}

uint32_t H2Session::peerMaxConcurrentStreams() const {
  return lib_ ? nghttp2_session_get_remote_settings(lib_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) : 0;
}

Error H2Session::sendPending() {
  if (!alive_ || !lib_ || !transport_) return Error::Closed;
  while (true) {
    while (outOff_ < out_.size()) {
      IoResult r = transport_->write(out_.data() + outOff_, out_.size() - outOff_);
      if (r.error != Error::Ok) return r.error;
      if (r.bytes == 0) return Error::Again;
      outOff_ += r.bytes;
    }
    out_.clear();
    outOff_ = 0;
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(lib_, &data);
    if (n < 0) {
      logWarn("{} mem_send failed: {}", tag_, nghttp2_strerror(static_cast<int>(n)));
      return Error::Proto;
    }
    if (n == 0) return transport_->flush();
    out_.assign(data, data + n);
  }
}

void H2Session::followFrames(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (frameLeft_ > 0) {
      size_t k = std::min<size_t>(frameLeft_, n);
      frameLeft_ -= static_cast<uint32_t>(k);
      p += k;
      n -= k;
      continue;
    }
    if (frameHeadHave_ < 3) frameLen_ = (frameLen_ << 8) | *p;
    ++p;
    --n;
    if (++frameHeadHave_ == 9) {
      frameHeadHave_ = 0;
      frameLeft_ = frameLen_ & 0xFFFFFF;
      frameLen_ = 0;
    }
  }
}

Error H2Session::recvAll() {
  uint8_t buf[kReadChunk];
  for (int reads = 0; alive_; ++reads) {
    if (reads == kReadsPerWake) {
      resumeSoon();  // what waits inside the TLS layer is not seen by the loop
      return Error::Ok;
    }
    IoResult r = transport_->read(buf, sizeof buf);
    if (r.error == Error::Again) return Error::Ok;
    if (r.error == Error::Eof && (frameLeft_ > 0 || frameHeadHave_ > 0) && nghttp2_session_want_read(lib_)) {
      // The rest of the frame is lost, and with it maybe a stream's data:
      // a failure, never an end.
      if (frameLeft_ > 0)
        logWarn("{} the connection ended inside an HTTP/2 frame: {} of its payload bytes missing, the data is cut "
                "short", tag_, frameLeft_);
      else
        logWarn("{} the connection ended inside an HTTP/2 frame header, the data is cut short", tag_);
      return Error::Proto;
    }
    if (r.error != Error::Ok) return r.error;
    if (r.bytes == 0) return Error::Ok;
    lastReceive_ = monotonicMs();
    followFrames(buf, static_cast<size_t>(r.bytes));
    ssize_t n = nghttp2_session_mem_recv(lib_, buf, r.bytes);
    if (n < 0) {
      if (n == NGHTTP2_ERR_BAD_CLIENT_MAGIC)
        logWarn("{} peer is not HTTP/2 (TLS h2 not negotiated? server only speaks HTTP/1.1?)", tag_);
      else
        logWarn("{} mem_recv failed: {}", tag_, nghttp2_strerror(static_cast<int>(n)));
      return Error::Proto;
    }
    if (static_cast<size_t>(n) != r.bytes) return Error::Proto;
  }
  return Error::Ok;
}

void H2Session::onReady(uint32_t events) {
  auto self = shared_from_this();
  if (!alive_) return;
  if ((events & Event::Writable) || outOff_ < out_.size()) {
    Error e = sendPending();
    if (e > Error::Again) {
      killAll(e);
      return;
    }
  }
  Error e = recvAll();
  if (alive_ && e == Error::Ok) {
    Error s = sendPending();
    if (s > Error::Again) e = s;
  }
  if (!alive_) return;
  // Hand out what arrived (responses, the body tail) before any end, so a
  // response that came with the connection's last bytes is not lost.
  dispatchStreamEvents();
  if (!alive_) return;
  if (e != Error::Ok) {
    killAll(e);
  } else if (!nghttp2_session_want_read(lib_) && !nghttp2_session_want_write(lib_)) {
    killAll(Error::Eof);
  } else {
    updateInterest();
  }
}

void H2Session::updateInterest() {
  if (!alive_ || !lib_) return;
  uint32_t want = Event::Readable;
  if (outOff_ < out_.size() || nghttp2_session_want_write(lib_)) want |= Event::Writable;
  if (transport_->pending() & Event::Writable) want |= Event::Writable;
  if (virtualTransport_) {
    transport_->setInterest(want);
  } else if (watched_ != kInvalidSocket && want != watchedInterest_) {
    watchedInterest_ = want;
    loop_.modify(watched_, want);
  }
}

void H2Session::dispatchStreamEvents() {
  std::vector<int32_t> ids;
  ids.reserve(streams_.size());
  for (auto& [id, s] : streams_) ids.push_back(id);
  for (int32_t id : ids) {
    H2Stream* s = findStream(id);
    if (!s) continue;
    if (s->responsePending_) {
      s->responsePending_ = false;
      if (s->onResponse_) {
        auto cb = s->onResponse_;
        cb();
        if (!alive_) return;
        s = findStream(id);
        if (!s) continue;
      }
    }
    uint32_t ev = 0;
    if ((s->unread() > 0 || s->closed_) && (s->interest_ & Event::Readable)) ev |= Event::Readable;
    if ((s->interest_ & Event::Writable) && s->hasBody_ && !s->closed_ && s->queuedBytes() < H2Stream::kMaxQueued)
      ev |= Event::Writable;
    if (ev && s->ready_) {
      auto cb = s->ready_;
      cb(ev);
    }
    if (!alive_) return;
  }
}

void H2Session::armTimer() {
  if (settings_.pingIntervalMs == 0 && settings_.idleCloseMs == 0) return;
  uint64_t delay = settings_.pingIntervalMs ? pingInterval_ : settings_.idleCloseMs;
  if (pingSentAt_ != 0) {
    uint64_t now = monotonicMs();
    uint64_t left = pingDeadline_ > now ? pingDeadline_ - now : 1;
    delay = std::max<uint64_t>(1, std::min(delay, left));
  }
  std::weak_ptr<H2Session> weak = weak_from_this();
  timer_ = loop_.addTimer(static_cast<uint32_t>(delay), [weak] {
    if (auto s = weak.lock()) {
      s->timer_ = 0;
      s->onTimer();
    }
  });
}

void H2Session::resumeSoon() {
  if (resumeTimer_) return;
  std::weak_ptr<H2Session> weak = weak_from_this();
  resumeTimer_ = loop_.addTimer(0, [weak] {
    if (auto s = weak.lock()) {
      s->resumeTimer_ = 0;
      if (s->alive_) s->onReady(Event::Readable);
    }
  });
}

void H2Session::onTimer() {
  if (!alive_) return;
  auto self = shared_from_this();
  uint64_t now = monotonicMs();
  if (settings_.idleCloseMs > 0 && streams_.empty() && idleSince_ != 0 && now - idleSince_ >= settings_.idleCloseMs) {
    logDebug("[h2] connection idle {} ms, closing", now - idleSince_);
    killAll(Error::Closed);
    return;
  }
  if (settings_.pingIntervalMs == 0) {
    armTimer();
    return;
  }
  if (pingSentAt_ != 0) {
    if (now < pingDeadline_) {
      armTimer();
      return;
    }
    logWarn("{} PING unanswered for {} ms, connection declared dead", tag_, now - pingSentAt_);
    killAll(Error::Timeout);
    return;
  }
  if (now - lastReceive_ < pingInterval_ || nghttp2_submit_ping(lib_, NGHTTP2_FLAG_NONE, nullptr) != 0) {
    armTimer();
    return;
  }
  pingInterval_ = nextPingInterval();
  pingSentAt_ = now;
  pingDeadline_ = now + settings_.pingTimeoutMs;
  Error e = sendPending();
  if (e > Error::Again) {
    killAll(e);
    return;
  }
  updateInterest();
  armTimer();
}

void H2Session::probeBeforeReuse() {
  if (!alive_ || !lib_ || !settings_.pingIntervalMs || !settings_.reuseProbeIdleMs || !settings_.reuseProbeDeadlineMs)
    return;
  uint64_t now = monotonicMs();
  if (now - lastReceive_ < settings_.reuseProbeIdleMs) return;
  uint64_t deadline = now + settings_.reuseProbeDeadlineMs;
  if (pingSentAt_ == 0) {
    if (nghttp2_submit_ping(lib_, NGHTTP2_FLAG_NONE, nullptr) != 0) return;
    pingSentAt_ = now;
    pingDeadline_ = deadline;
  } else if (deadline < pingDeadline_) {
    pingDeadline_ = deadline;
  }
  logDebug("[h2] reuse probe: connection idle {} ms, PING deadline {} ms", now - lastReceive_, pingDeadline_ - now);
  if (timer_) {
    loop_.cancelTimer(timer_);
    timer_ = 0;
  }
  armTimer();
}

void H2Session::drain() {
  if (!alive_ || draining_) return;
  draining_ = true;
  // A GOAWAY that keeps the session reading: streams already open finish
  // (nghttp2 wants neither to read nor to write once the last one closed).
  // Terminating the session instead would make nghttp2 drop their frames.
  if (lib_)
    nghttp2_submit_goaway(lib_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(lib_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  Error e = sendPending();
  if (e > Error::Again) {
    killAll(e);
    return;
  }
  if (streams_.empty()) {
    killAll(Error::Closed);
    return;
  }
  updateInterest();
}

void H2Session::killAll(Error e) {
  if (!alive_) return;
  auto self = weak_from_this().lock();  // null only when called during creation
  alive_ = false;
  if (timer_) {
    loop_.cancelTimer(timer_);
    timer_ = 0;
  }
  if (resumeTimer_) {
    loop_.cancelTimer(resumeTimer_);
    resumeTimer_ = 0;
  }
  if (watched_ != kInvalidSocket) {
    loop_.unwatch(watched_);
    watched_ = kInvalidSocket;
  }
  if (virtualTransport_ && transport_) transport_->setReadyCallback(nullptr);
  bool clean = e == Error::Eof || e == Error::Closed;
  if (!clean) logDebug("[h2] connection terminated: {}", errorName(e));
  std::vector<int32_t> ids;
  for (auto& [id, s] : streams_) ids.push_back(id);
  for (int32_t id : ids) {
    H2Stream* s = findStream(id);
    if (!s) continue;
    if (!s->closed_) {
      s->closed_ = true;
      s->error_ = clean ? Error::Eof : e;
      if (!s->hasResponse_ && e == Error::Eof) s->error_ = Error::Proto;
      if (!s->hasResponse_ && e == Error::Closed) s->error_ = Error::Closed;
      // A body cut off by the connection's end must not read as complete.
      if (s->hasResponse_ && !s->remoteEnded_ && clean) s->error_ = Error::Closed;
    }
    s->deferred_ = false;
    uint32_t ev = s->interest_ & (Event::Readable | Event::Writable);
    if (ev && s->ready_) {
      auto cb = s->ready_;
      cb(ev);
    }
  }
  // Never destroy the transport inside a callback chain that may be using it.
  std::weak_ptr<H2Session> weak = weak_from_this();
  loop_.addTimer(0, [weak] {
    if (auto s = weak.lock()) s->transport_.reset();
  });
  if (onClosed) {
    loop_.post([weak, e] {
      auto s = weak.lock();
      if (!s || !s->onClosed) return;
      auto fn = std::move(s->onClosed);
      s->onClosed = nullptr;
      fn(e);
    });
  }
}

void H2Session::killSoon(Error e) {
  if (!alive_ || killPosted_) return;
  killPosted_ = true;
  std::weak_ptr<H2Session> weak = weak_from_this();
  loop_.post([weak, e] {
    if (auto s = weak.lock()) s->killAll(e);
  });
}

void H2Session::streamGone(H2Stream* s) {
  auto it = streams_.find(s->id_);
  if (it != streams_.end() && it->second == s) streams_.erase(it);
}

}  // namespace quor
