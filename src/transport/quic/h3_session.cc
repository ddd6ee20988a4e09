#include "transport/quic/h3_session.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <string_view>

#include "core/log.h"
#include "core/quic_varint.h"
#include "transport/quic/h3_stream.h"

namespace quor {

namespace {
uint32_t leadingDigits(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '9' && v < 100000; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

std::string_view view(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}
}  // namespace

// nghttp3's callbacks run inside the QUIC connection's passes; they change
// session and entry state only, never call users.
struct H3Session::Callbacks {
  static H3Session& of(void* user) { return *static_cast<H3Session*>(user); }

  static int ackedData(nghttp3_conn*, int64_t id, uint64_t len, void* user, void*) {
    H3StreamEntry* e = of(user).entry(id);
    if (!e) return 0;
    e->ackedBytes += len;
    while (!e->chunks.empty() && e->ackedBytes >= e->baseOffset + e->chunks.front().size()) {
      e->baseOffset += e->chunks.front().size();
      e->chunks.pop_front();
    }
    return 0;
  }

  static int streamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    H3Session& s = of(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    H3StreamEntry& e = *it->second;
    if (!e.stream) {
      s.streams_.erase(it);
      return 0;
    }
    e.closed = true;
    e.chunks.clear();
    e.baseOffset = e.ackedBytes = e.handedOffset = e.endOffset;
    if (code != kNoError && e.error == Error::Ok) e.error = Error::Closed;
    return 0;
  }

  static int recvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user, void*) {
    H3Session& s = of(user);
    H3StreamEntry* e = s.entry(id);
    if (e && e->stream) {
      e->received.insert(e->received.end(), data, data + len);
    } else {
      s.quic_->consume(id, len);
    }
    return 0;
  }

  static int deferredConsume(nghttp3_conn*, int64_t id, size_t consumed, void* user, void*) {
    of(user).quic_->consume(id, consumed);
    return 0;
  }

  static int beginHeaders(nghttp3_conn*, int64_t id, void* user, void*) {
    if (H3StreamEntry* e = of(user).entry(id)) e->headers.clear();
    return 0;
  }

  static int recvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* user, void*) {
    H3StreamEntry* e = of(user).entry(id);
    if (!e) return 0;
    std::string_view n = view(name), v = view(value);
    if (n == ":status") {
      e->status = leadingDigits(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    } else {
      e->headers.add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int endHeaders(nghttp3_conn*, int64_t id, int fin, void* user, void*) {
    H3StreamEntry* e = of(user).entry(id);
    if (!e) return 0;
    if (e->status >= 100 && e->status <= 199) {
      e->status = 0;
      e->headers.clear();
      return 0;
    }
    e->responseReady = true;
    e->responsePending = true;
    if (fin) e->finReceived = true;
    return 0;
  }

  static int endStream(nghttp3_conn*, int64_t id, void* user, void*) {
    if (H3StreamEntry* e = of(user).entry(id)) e->finReceived = true;
    return 0;
  }

  static int stopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    of(user).quic_->shutdownStreamRead(id, code);
    return 0;
  }

  static int resetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    of(user).quic_->shutdownStreamWrite(id, code);
    return 0;
  }

  static int shutdown(nghttp3_conn*, int64_t, void* user) {
    of(user).draining_ = true;
    return 0;
  }

  static int recvSettings(nghttp3_conn*, const nghttp3_settings* settings, void* user) {
    H3Session& s = of(user);
    s.peerSettings_ = true;
    s.peerConnectProtocol_ = s.peerConnectProtocol_ || settings->enable_connect_protocol != 0;
    s.peerH3Datagram_ = settings->h3_datagram != 0;
    return 0;
  }

  static nghttp3_ssize readBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                void* user, void*) {
    H3StreamEntry* e = of(user).entry(id);
    if (!e) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = 0;
    uint64_t off = e->baseOffset;
    for (auto& c : e->chunks) {
      if (n == veccnt) break;
      uint64_t end = off + c.size();
      if (end > e->handedOffset) {
        uint64_t from = e->handedOffset > off ? e->handedOffset - off : 0;
        vec[n++] = {c.data() + from, static_cast<size_t>(c.size() - from)};
        e->handedOffset = end;
      }
      off = end;
    }
    if (e->finRequested && e->handedOffset == e->endOffset) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
    } else if (n == 0) {
      e->deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

H3Session::H3Session(Private, EventLoop& loop, H3Settings settings) : loop_(loop), settings_(std::move(settings)) {
  tag_ = settings_.name.empty() ? "[h3]" : "[h3 '" + settings_.name + "']";
}

std::shared_ptr<H3Session> H3Session::connect(EventLoop& loop, DatagramPtr datagram, const Endpoint& server,
                                              qutls_ctx* ctx, const std::string& serverName, H3Settings settings,
                                              ConnectHandler handler) {
  if (!handler) return nullptr;
  auto s = std::make_shared<H3Session>(Private{}, loop, settings);
  if (!s->initH3()) return nullptr;
  s->connectHandler_ = std::move(handler);
  std::weak_ptr<H3Session> weak = s;
  s->quic_ = QuicConnection::create(loop, std::move(datagram), server, ctx, serverName, settings, [weak](Error e) {
    if (auto self = weak.lock()) self->onQuicConnected(e);
  });
  if (!s->quic_) {
    s->connectHandler_ = nullptr;
    return nullptr;
  }
  s->quic_->app = s.get();
  if (s->settings_.datagrams && s->settings_.h3Datagram) {
    s->quic_->setDatagramHandler([weak](std::span<const uint8_t> p) {
      if (auto self = weak.lock()) self->onHttpDatagram(p);
    });
  }
  return s;
}

bool H3Session::initH3() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = &Callbacks::ackedData;
  cb.stream_close = &Callbacks::streamClose;
  cb.recv_data = &Callbacks::recvData;
  cb.deferred_consume = &Callbacks::deferredConsume;
  cb.begin_headers = &Callbacks::beginHeaders;
  cb.recv_header = &Callbacks::recvHeader;
  cb.end_headers = &Callbacks::endHeaders;
  cb.stop_sending = &Callbacks::stopSending;
  cb.end_stream = &Callbacks::endStream;
  cb.reset_stream = &Callbacks::resetStream;
  cb.shutdown = &Callbacks::shutdown;
  cb.recv_settings = &Callbacks::recvSettings;
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  s.max_field_section_size = 65536;
  s.qpack_max_dtable_capacity = 4096;
  s.qpack_encoder_max_dtable_capacity = 4096;
  s.qpack_blocked_streams = 100;
  s.enable_connect_protocol = 0;
  s.h3_datagram = settings_.datagrams && settings_.h3Datagram ? 1 : 0;
  int rv = nghttp3_conn_client_new(&h3_, &cb, &s, nullptr, this);
  if (rv != 0) {
    h3_ = nullptr;
    logWarn("{} nghttp3_conn_client_new failed: {}", tag_, nghttp3_strerror(rv));
    return false;
  }
  return true;
}

H3Session::~H3Session() {
  if (connectHandler_) {
    loop_.post([h = std::move(connectHandler_)] { h(Error::Closed); });
  }
  if (settingsTimer_) loop_.cancelTimer(settingsTimer_);
  if (quic_) {
    quic_->app = nullptr;
    quic_->setDatagramHandler(nullptr);
    quic_->closeApp(kNoError);
  }
  if (h3_) nghttp3_conn_del(h3_);
  streams_.clear();
  quic_.reset();
}

bool H3Session::isUsable() const { return quic_ && quic_->alive() && h3_; }

void H3Session::drain() {
  draining_ = true;
  if (isUsable() && openStreamCount() == 0) close();
}

size_t H3Session::openStreamCount() const {
  size_t n = 0;
  for (auto& [id, e] : streams_) {
    if (e->stream && !e->closed) ++n;
  }
  return n;
}

bool H3Session::hasOpenStreams() const {
  for (auto& [id, e] : streams_) {
    if (e->stream && !e->closed) return true;
  }
  return false;
}

void H3Session::close() {
  if (quic_ && quic_->alive()) quic_->closeApp(kNoError);
}

H3StreamEntry* H3Session::entry(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int H3Session::fail(int libErr) {
  logDebug("{} nghttp3 error: {}", tag_, nghttp3_strerror(libErr));
  if (quic_) quic_->setAppError(nghttp3_err_infer_quic_app_error_code(libErr));
  return -1;
}

void H3Session::onQuicConnected(Error e) {
  if (e != Error::Ok) {
    finishConnect(e);
    return;
  }
  quicConnected_ = true;
  if (peerSettings_) {
    finishConnect(Error::Ok);
    return;
  }
  std::weak_ptr<H3Session> weak = weak_from_this();
  settingsTimer_ = loop_.addTimer(settings_.settingsTimeoutMs, [weak] {
    if (auto s = weak.lock()) s->onSettingsTimeout();
  });
}

void H3Session::onSettingsTimeout() {
  settingsTimer_ = 0;
  if (connectFinished_) return;
  logDebug("{} timed out waiting for peer SETTINGS", tag_);
  auto self = shared_from_this();
  finishConnect(Error::Timeout);
  if (quic_ && quic_->alive()) quic_->closeApp(kNoError);
}

void H3Session::finishConnect(Error e) {
  if (connectFinished_) return;
  connectFinished_ = true;
  if (settingsTimer_) loop_.cancelTimer(settingsTimer_);
  settingsTimer_ = 0;
  ConnectHandler h = std::move(connectHandler_);
  connectHandler_ = nullptr;
  if (h) h(e);
}

int H3Session::onConnected() {
  int64_t ctrl = quic_->openUniStreamId();
  int64_t enc = quic_->openUniStreamId();
  int64_t dec = quic_->openUniStreamId();
  if (ctrl < 0 || enc < 0 || dec < 0) {
    logWarn("{} peer denied unidirectional stream (initial_max_streams_uni too small)", tag_);
    return fail(NGHTTP3_ERR_H3_STREAM_CREATION_ERROR);
  }
  int rv = nghttp3_conn_bind_control_stream(h3_, ctrl);
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(h3_, enc, dec);
  if (rv != 0) return fail(rv);
  streamsBound_ = true;
  return 0;
}

// nghttp3 1.8 does not hand a client the server's ENABLE_CONNECT_PROTOCOL, so
// the first SETTINGS frame is read here from the server's control stream
// before the library consumes it.
void H3Session::sniffPeerSettings(int64_t id, const uint8_t* data, size_t len) {
  constexpr size_t kMaxHead = 4096;
  std::vector<uint8_t>& b = sniff_[id];
  b.insert(b.end(), data, data + std::min(len, kMaxHead - std::min(kMaxHead, b.size())));
  size_t off = 0;
  uint64_t streamType = 0, frameType = 0, frameLen = 0;
  size_t n = readQuicVarint(b.data(), b.size(), streamType);
  if (n == 0) return;
  if (streamType != 0x00) {  // not the control stream
    sniff_.erase(id);
    return;
  }
  off += n;
  size_t t = readQuicVarint(b.data() + off, b.size() - off, frameType);
  size_t l = t ? readQuicVarint(b.data() + off + t, b.size() - off - t, frameLen) : 0;
  if (t == 0 || l == 0) return;
  off += t + l;
  if (frameType != 0x04 || frameLen > kMaxHead) {  // malformed; nghttp3 will say so
    peerSettingsSeen_ = true;
    sniff_.clear();
    return;
  }
  if (b.size() - off < frameLen) {
    if (b.size() >= kMaxHead) {
      peerSettingsSeen_ = true;
      sniff_.clear();
    }
    return;
  }
  size_t end = off + frameLen;
  while (off < end) {
    uint64_t key = 0, value = 0;
    size_t k = readQuicVarint(b.data() + off, end - off, key);
    size_t v = k ? readQuicVarint(b.data() + off + k, end - off - k, value) : 0;
    if (k == 0 || v == 0) break;
    off += k + v;
    if (key == 0x08 && value != 0) peerConnectProtocol_ = true;  // SETTINGS_ENABLE_CONNECT_PROTOCOL
  }
  peerSettingsSeen_ = true;
  sniff_.clear();
}

int H3Session::onStreamData(int64_t id, const uint8_t* data, size_t len, bool fin) {
  if ((id & 0x3) == 0x3 && !peerSettingsSeen_) sniffPeerSettings(id, data, len);
  nghttp3_ssize n = nghttp3_conn_read_stream(h3_, id, data, len, fin ? 1 : 0);
  if (n < 0) return fail(static_cast<int>(n));
  quic_->consume(id, static_cast<uint64_t>(n));
  return 0;
}

int H3Session::onAckedStreamData(int64_t id, uint64_t len) {
  int rv = nghttp3_conn_add_ack_offset(h3_, id, len);
  return rv ? fail(rv) : 0;
}

int H3Session::onStreamClose(int64_t id, uint64_t code, bool codeSet) {
  int rv = nghttp3_conn_close_stream(h3_, id, codeSet ? code : kNoError);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return fail(rv);
  return 0;
}

int H3Session::onStreamReset(int64_t id, uint64_t code) {
  logDebug("{} peer RESET stream {} (app error code {:#x})", tag_, id, code);
  if (H3StreamEntry* e = entry(id)) {
    e->finReceived = true;
    if (e->error == Error::Ok) e->error = Error::Closed;
  }
  int rv = nghttp3_conn_shutdown_stream_read(h3_, id);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return fail(rv);
  return 0;
}

int H3Session::onStopSending(int64_t id, uint64_t code) {
  logDebug("{} peer STOP_SENDING stream {} (app error code {:#x})", tag_, id, code);
  if (H3StreamEntry* e = entry(id)) e->finRequested = true;
  nghttp3_conn_shutdown_stream_write(h3_, id);
  return 0;
}

int H3Session::onStreamUnblocked(int64_t id) {
  int rv = nghttp3_conn_unblock_stream(h3_, id);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return fail(rv);
  return 0;
}

int H3Session::nextStreamData(int64_t& id, bool& fin, Vec* vecs, size_t cap) {
  nghttp3_vec v[16];
  int f = 0;
  if (cap > 16) cap = 16;
  nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &id, &f, v, cap);
  if (n < 0) {
    fail(static_cast<int>(n));
    return -1;
  }
  fin = f != 0;
  for (nghttp3_ssize i = 0; i < n; ++i) vecs[i] = {v[i].base, v[i].len};
  return static_cast<int>(n);
}

int H3Session::onStreamDataWritten(int64_t id, size_t len) {
  int rv = nghttp3_conn_add_write_offset(h3_, id, len);
  return rv ? fail(rv) : 0;
}

void H3Session::blockStream(int64_t id) { nghttp3_conn_block_stream(h3_, id); }

void H3Session::shutdownStreamWrite(int64_t id) { nghttp3_conn_shutdown_stream_write(h3_, id); }

void H3Session::onClosed(Error e) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    H3StreamEntry& s = *it->second;
    if (!s.stream) {
      it = streams_.erase(it);
      continue;
    }
    s.closed = true;
    bool clean = s.finReceived && s.finRequested && s.handedOffset == s.endOffset;
    // A connection's end is no stream's end: only a FIN is.
    if (s.error == Error::Ok && !clean)
      s.error = e == Error::Ok || (e == Error::Eof && !s.finReceived) ? Error::Closed : e;
    ++it;
  }
}

void H3Session::dispatchEvents() {
  auto self = shared_from_this();
  if (!connectFinished_ && quicConnected_) {
    if (!isUsable()) {
      Error e = quic_ ? quic_->closeError() : Error::Closed;
      finishConnect(e == Error::Ok ? Error::Closed : e);
    } else if (peerSettings_) {
      finishConnect(Error::Ok);
    }
  }
  dispatchStreamEvents();
  if (connectFinished_ && !isUsable() && !closeReported_) {
    closeReported_ = true;
    Error e = quic_ ? quic_->closeError() : Error::Closed;
    auto h = std::move(closeHandler);
    closeHandler = nullptr;
    if (h) h(e == Error::Ok ? Error::Closed : e);
  }
  if (draining_ && isUsable() && openStreamCount() == 0) close();
}

void H3Session::dispatchStreamEvents() {
  std::vector<int64_t> ids;
  for (auto& [id, e] : streams_) {
    if (e->stream) ids.push_back(id);
  }
  for (int64_t id : ids) {
    H3StreamEntry* e = entry(id);
    if (!e || !e->stream) continue;
    if (e->responsePending) {
      e->responsePending = false;
      if (auto cb = e->stream->onResponse_) cb();
      e = entry(id);
      if (!e || !e->stream) continue;
    }
    H3Stream* s = e->stream;
    uint32_t bits = readiness(id) & s->interest_;
    if (bits && s->ready_) {
      auto cb = s->ready_;
      cb(bits);
    }
  }
}

uint32_t H3Session::readiness(int64_t id) {
  H3StreamEntry* e = entry(id);
  if (!e || !isUsable() || e->closed) return Event::Readable | Event::Writable;
  return e->readiness(kMaxUnacked);
}

std::vector<std::pair<std::string, std::string>> h3RequestFields(const HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> f;
  f.emplace_back(":method", req.method);
  if (req.isPlainConnect()) {
    f.emplace_back(":authority", req.authority);
  } else {
    if (!req.protocol.empty()) f.emplace_back(":protocol", req.protocol);
    f.emplace_back(":scheme", req.scheme);
    f.emplace_back(":authority", req.authority);
    f.emplace_back(":path", req.path);
  }
  for (const auto& [n, v] : req.headers) f.emplace_back(n, v);
  if (req.contentLength) f.emplace_back("content-length", std::to_string(*req.contentLength));
  return f;
}

HttpExchangePtr H3Session::request(const HttpRequest& req) { return openStream(req); }

std::unique_ptr<H3Stream> H3Session::openStream(const HttpRequest& req) {
  if (!isUsable() || draining_ || !streamsBound_ || !connectFinished_) return nullptr;
  if (!req.protocol.empty() && !peerConnectProtocol_) {
    logDebug("{} peer did not advertise ENABLE_CONNECT_PROTOCOL, cannot send extended CONNECT ({})", tag_,
             req.protocol);
    return nullptr;
  }
  int64_t id = quic_->openBidiStreamId();
  if (id < 0) return nullptr;
  auto fields = h3RequestFields(req);
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<const uint8_t*>(n.data()), reinterpret_cast<const uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP3_NV_FLAG_NONE});
  }
  bool body = req.hasBody || req.method == "CONNECT";
  nghttp3_data_reader dr{&Callbacks::readBody};
  auto e = std::make_unique<H3StreamEntry>();
  e->id = id;
  H3StreamEntry* raw = e.get();
  streams_[id] = std::move(e);
  int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), body ? &dr : nullptr, nullptr);
  if (rv != 0) {
    logWarn("{} submit_request failed: {}", tag_, nghttp3_strerror(rv));
    streams_.erase(id);
    quic_->shutdownStream(id, kInternalError);
    return nullptr;
  }
  if (!body) raw->finRequested = true;
  auto s = std::make_unique<H3Stream>(H3Stream::Private{}, shared_from_this(), id);
  raw->stream = s.get();
  ++streamsOpened_;
  quic_->driveSoon();
  return s;
}

void H3Session::onHttpDatagram(std::span<const uint8_t> payload) {
  uint64_t q = 0;
  size_t n = readQuicVarint(payload.data(), payload.size(), q);
  if (n == 0) return;
  if (q > (static_cast<uint64_t>(INT64_MAX) >> 2)) return;
  H3StreamEntry* e = entry(static_cast<int64_t>(q * 4));
  if (!e || !e->stream || e->closed || !e->stream->onDatagram_) return;
  auto h = e->stream->onDatagram_;
  h(payload.subspan(n));
}

void H3Session::streamGone(H3Stream& s) {
  auto it = streams_.find(s.id_);
  if (it != streams_.end()) {
    H3StreamEntry& e = *it->second;
    e.stream = nullptr;
    // Unread body bytes hold connection credit, also when the stream closed.
    const uint64_t unread = e.unread();
    if (isUsable()) quic_->consumeConnection(unread);
    if (!isUsable() || e.closed) {
      streams_.erase(it);
      if (isUsable() && unread > 0) quic_->driveSoon();
    } else {
      e.dropUnread();
      if (!(e.finReceived && e.finRequested && e.handedOffset == e.endOffset)) {
        nghttp3_conn_shutdown_stream_read(h3_, e.id);
        quic_->shutdownStream(e.id, kRequestCancelled);
      }
      quic_->driveSoon();
    }
  }
  if (draining_ && isUsable() && openStreamCount() == 0) close();
}

}  // namespace quor
