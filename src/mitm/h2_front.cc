#include "mitm/h2_front.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"
#include "transport/http/h1_body.h"
#include "transport/http/h1_chunked.h"
#include "transport/http/h1_message.h"

namespace quor::mitm {

namespace {

constexpr size_t kRead = 16384;
constexpr int kRounds = 64;
// Client reads per wake-up: a flood of tiny frames is work for every byte,
// and the loop has others to serve.
constexpr int kReadsPerWake = 16;

bool hopByHop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te";
}

}  // namespace

struct H2Front::Exchange {
  int32_t id = 0;
  std::string method, scheme, authority, path, protocol;
  h1::HeaderList headers;
  std::string cookie;

  // Request: HTTP/1.1 bytes for the stream's Session.
  std::string req;
  size_t reqOff = 0;
  bool reqChunked = false;
  bool reqEnded = false;
  uint64_t unconsumed = 0;  // DATA payload not yet read by the Session
  bool inputEnd = false;    // the Session reads the end after its response
  bool complete = false;    // the whole response went to nghttp2

  // Response: HTTP/1.1 bytes from the Session, taken apart into frames.
  std::string resp;
  h1::HeadScanner scan{65536, 0};
  bool headDone = false;
  h1::BodyFraming framing;
  uint64_t left = 0;
  h1::ChunkedReader chunks;
  std::string body;
  size_t bodyOff = 0;
  bool bodyEnded = false;
  bool deferred = false;
  bool sessionShut = false;  // the Session ended its output
  bool cut = false;          // ... and what it wrote is not the whole response

  bool streamClosed = false;  // nghttp2 is done with the stream
  bool reset = false;
  std::unique_ptr<Session> session;
  class FrontPipe* pipe = nullptr;
};

// The Session's side of one exchange: it reads the request and writes the
// response as if it were an HTTP/1.1 client connection.
class FrontPipe final : public Stream {
 public:
  FrontPipe(H2Front* front, H2Front::Exchange* x, EventLoop& loop) : front_(front), x_(x), loop_(loop) {}
  ~FrontPipe() override {
    alive_.reset();
    if (timer_) loop_.cancelTimer(timer_);
  }

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }
  void setInterest(uint32_t events) override { interest_ = events; }
  // The session's end is then a cut: the stream is reset, never ended.
  void abortOnClose() override {
    if (x_) x_->cut = true;
  }
  // Null while the Session waits, idle, for the next stream.
  void attach(H2Front::Exchange* x) { x_ = x; }

  void notify() {
    if (timer_ || !ready_) return;
    std::weak_ptr<bool> weak = alive_;
    timer_ = loop_.addTimer(0, [this, weak] {
      if (weak.expired()) return;
      timer_ = 0;
      if (ready_) ready_(Event::Readable | Event::Writable);
    });
  }

 private:
  H2Front* front_;
  H2Front::Exchange* x_;
  EventLoop& loop_;
  ReadyCallback ready_;
  uint32_t interest_ = 0;
  uint64_t timer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct H2Front::Callbacks {
  static H2Front* self(void* user) { return static_cast<H2Front*>(user); }

  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Front* f = self(user);
    if (f->streams_.size() >= kMaxStreams) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto x = std::make_unique<Exchange>();
    x->id = frame->hd.stream_id;
    f->streams_[x->id] = std::move(x);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Exchange* x = self(user)->find(frame->hd.stream_id);
    if (!x || x->headDone || x->session) return 0;  // trailers are dropped
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") x->method = std::move(v);
    else if (n == ":scheme") x->scheme = std::move(v);
    else if (n == ":authority") x->authority = std::move(v);
    else if (n == ":path") x->path = std::move(v);
    else if (n == ":protocol") x->protocol = std::move(v);
    else if (n == "cookie") x->cookie += (x->cookie.empty() ? "" : "; ") + v;
    else if (!n.empty() && n[0] != ':') x->headers.add(std::move(n), std::move(v));
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Front* f = self(user);
    Exchange* x = f->find(frame->hd.stream_id);
    if (!x) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && !x->session && !x->reset) {
      x->reqEnded = end;
      f->startExchange(*x);
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end && !x->reqEnded) {
      x->reqEnded = true;
      if (x->reqChunked) x->req += h1::kLastChunk;
      if (x->pipe) x->pipe->notify();
    }
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Exchange* x = self(user)->find(id);
    if (!x || !x->session) {
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data), len);
    if (x->reqChunked) h1::appendChunk(x->req, bytes);
    else x->req.append(bytes);
    x->unconsumed += len;
    if (x->pipe) x->pipe->notify();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    H2Front* f = self(user);
    Exchange* x = f->find(id);
    if (!x) return 0;
    x->streamClosed = true;
    // Body bytes the session never read (a local answer, a client that gave
    // up) still hold connection window: the stream cannot give them back.
    if (x->unconsumed) nghttp2_session_consume_connection(f->lib_, x->unconsumed);
    x->unconsumed = 0;
    if (x->session && x->complete && !x->reset) {
      f->schedule();  // the finished exchange's session may serve the next stream
    } else if (x->session) {
      x->session->close();  // its end removes the exchange
    } else {
      f->streams_.erase(id);
    }
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Exchange* x = self(user)->find(id);
    if (!x) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, x->body.size() - x->bodyOff);
    std::memcpy(buf, x->body.data() + x->bodyOff, n);
    x->bodyOff += n;
    // nghttp2 asks for what a frame and the window allow, which seldom ends
    // where the session's writes did: the sent part goes once it is large.
    if (x->bodyOff == x->body.size()) {
      x->body.clear();
      x->bodyOff = 0;
    } else if (x->bodyOff >= Session::kBackPressureBytes) {
      x->body.erase(0, x->bodyOff);
      x->bodyOff = 0;
    }
    if (x->bodyEnded && x->body.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      x->complete = true;
      self(user)->schedule();
    } else if (n == 0) {
      x->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (x->pipe) x->pipe->notify();
    return static_cast<ssize_t>(n);
  }
};

IoResult FrontPipe::read(void* buf, size_t len) {
  if (!x_) return IoResult::fail(Error::Again);
  H2Front::Exchange& x = *x_;
  size_t avail = x.req.size() - x.reqOff;
  if (avail == 0) return IoResult::fail(x.inputEnd || x.reset ? Error::Eof : Error::Again);
  size_t n = std::min(len, avail);
  std::memcpy(buf, x.req.data() + x.reqOff, n);
  x.reqOff += n;
  if (x.reqOff == x.req.size()) {
    x.req.clear();
    x.reqOff = 0;
  } else if (x.reqOff >= Session::kBackPressureBytes) {
    x.req.erase(0, x.reqOff);  // an upload read in pieces keeps only what waits
    x.reqOff = 0;
  }
  uint64_t credit = std::min<uint64_t>(n, x.unconsumed);
  if (credit && !x.streamClosed && front_->lib_) {
    x.unconsumed -= credit;
    nghttp2_session_consume(front_->lib_, x.id, credit);
    front_->schedule();
  }
  return IoResult::ok(n);
}

IoResult FrontPipe::write(const void* data, size_t len) {
  if (!x_) return IoResult::fail(Error::Closed);
  H2Front::Exchange& x = *x_;
  if (x.sessionShut || x.reset || x.streamClosed) return IoResult::fail(Error::Closed);
  // The stream's session stops reading its origin while the client has not
  // taken what the front holds for it.
  size_t held = x.resp.size() + x.body.size() - x.bodyOff;
  if (held >= Session::kBackPressureBytes) return IoResult::fail(Error::Again);
  size_t n = std::min(len, Session::kBackPressureBytes - held);
  x.resp.append(static_cast<const char*>(data), n);
  front_->processResponse(x);
  return IoResult::ok(n);
}

Error FrontPipe::shutdownWrite() {
  if (!x_) return Error::Ok;
  x_->sessionShut = true;
  front_->processResponse(*x_);
  return Error::Ok;
}

H2Front::H2Front(Private, EventLoop& loop, StreamPtr client, Session::Config exchange, Hooks hooks,
                 std::function<void()> onEnd)
    : loop_(loop),
      client_(std::move(client)),
      exchangeConfig_(std::move(exchange)),
      hooks_(std::move(hooks)),
      onEnd_(std::move(onEnd)) {}

std::unique_ptr<H2Front> H2Front::create(EventLoop& loop, StreamPtr client, Session::Config exchange, Hooks hooks,
                                         std::function<void()> onEnd) {
  if (!client) return nullptr;
  auto f = std::make_unique<H2Front>(Private{}, loop, std::move(client), std::move(exchange), std::move(hooks),
                                     std::move(onEnd));
  if (!f->init()) return nullptr;
  return f;
}

bool H2Front::init() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Request bodies are credited back only as the exchange reads them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&lib_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    lib_ = nullptr;
    return false;
  }
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  if (nghttp2_submit_settings(lib_, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
  // SETTINGS only size the streams; the connection's own window starts at
  // 65,535 and is raised by a WINDOW_UPDATE.
  if (nghttp2_session_set_local_window_size(lib_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) return false;
  std::weak_ptr<bool> weak = alive_;
  subscribed_ = loop_.watch(client_->socket(), Event::Readable | Event::Writable, [this, weak](Socket, uint32_t) {
                  if (!weak.expired()) drive();
                }) == Error::Ok;
  if (!subscribed_) return false;
  schedule();
  return true;
}

H2Front::~H2Front() {
  alive_.reset();
  if (driveTimer_) loop_.cancelTimer(driveTimer_);
  if (subscribed_ && client_) loop_.unwatch(client_->socket());
  // The exchanges' Sessions go first: their pipes point into the exchanges.
  for (auto& [id, x] : streams_) x->session.reset();
  idle_.clear();
  streams_.clear();
  if (lib_) nghttp2_session_del(lib_);
}

H2Front::Exchange* H2Front::find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Front::schedule() {
  if (driveTimer_ || ended_) return;
  std::weak_ptr<bool> weak = alive_;
  driveTimer_ = loop_.addTimer(0, [this, weak] {
    if (weak.expired()) return;
    driveTimer_ = 0;
    drive();
  });
}

void H2Front::drive() {
  if (ended_) return;
  readsLeft_ = kReadsPerWake;
  for (int round = 0; round < kRounds; ++round) {
    bool progress = readClient();
    if (ended_) return;
    progress |= sendPending();
    if (ended_) return;
    recycleSessions();
    if (!progress) break;
  }
  // What the client sent may wait inside the TLS layer, unseen by the loop.
  if (readsLeft_ == 0) schedule();
  if (!nghttp2_session_want_read(lib_) && !nghttp2_session_want_write(lib_) && outOff_ == out_.size()) {
    finish();
    return;
  }
  updateInterest();
}

// Frames the client's own bytes call for (answers, RST_STREAM, SETTINGS and
// PING acknowledgements) wait behind a full output: a client that does not
// read is not read either. Response DATA alone does not stop reading, so a
// download never holds back the client's window updates and requests.
bool H2Front::owesClient() const {
  return out_.size() - outOff_ >= Session::kBackPressureBytes && nghttp2_session_get_outbound_queue_size(lib_) > 0;
}

size_t H2Front::heldBytes() const {
  size_t n = out_.size();
  for (const auto& [id, x] : streams_) {
    n += x->req.size() + x->resp.size() + x->body.size();
    if (x->session) n += x->session->heldBytes();
  }
  for (const auto& i : idle_) n += i.session->heldBytes();
  return n;
}

bool H2Front::readClient() {
  bool progress = false;
  char buf[kRead];
  while (readsLeft_ > 0 && !owesClient()) {
    --readsLeft_;
    IoResult r = client_->read(buf, sizeof buf);
    if (r.isOk()) {
      ssize_t used = nghttp2_session_mem_recv(lib_, reinterpret_cast<const uint8_t*>(buf), r.bytes);
      if (used < 0) {
        logDebug("[mitm] {} HTTP/2 client error: {}", exchangeConfig_.host, nghttp2_strerror(static_cast<int>(used)));
        finish();
        return true;
      }
      progress = true;
      gather();
      if (ended_) return true;
      continue;
    }
    if (r.error == Error::Again) break;
    finish();
    return true;
  }
  return progress;
}

// Takes frames from nghttp2 until a full record's worth waits: what nghttp2
// still holds beyond that is what owesClient() looks at.
void H2Front::gather() {
  while (out_.size() - outOff_ < Session::kBackPressureBytes) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(lib_, &data);
    if (n < 0) {
      finish();
      return;
    }
    if (n == 0) break;
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
    } else if (outOff_ >= Session::kBackPressureBytes) {
      out_.erase(0, outOff_);  // less than the bound moves
      outOff_ = 0;
    }
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

bool H2Front::sendPending() {
  bool progress = false;
  for (;;) {
    gather();
    if (ended_) return true;
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      break;
    }
    IoResult w = client_->write(out_.data() + outOff_, out_.size() - outOff_);
    if (!w.isOk()) {
      if (w.error == Error::Again) break;
      finish();
      return true;
    }
    outOff_ += w.bytes;
    progress = true;
  }
  Error f = client_->flush();
  if (f != Error::Ok && f != Error::Again) finish();
  return progress;
}

void H2Front::updateInterest() {
  if (!subscribed_) return;
  uint32_t ev = owesClient() ? 0 : Event::Readable;
  if (outOff_ < out_.size() || (client_->pending() & Event::Writable)) ev |= Event::Writable;
  loop_.modify(client_->socket(), ev);
}

void H2Front::finish() {
  if (ended_) return;
  ended_ = true;
  if (subscribed_) loop_.unwatch(client_->socket());
  subscribed_ = false;
  for (auto& [id, x] : streams_) {
    x->reset = true;
    x->streamClosed = true;
    if (x->session) x->session->close();
  }
  for (auto& i : idle_) i.session->close();
  std::weak_ptr<bool> weak = alive_;
  auto onEnd = onEnd_;
  loop_.addTimer(0, [weak, onEnd] {
    if (!weak.expired() && onEnd) onEnd();
  });
}

void H2Front::startExchange(Exchange& x) {
  if (x.method.empty() || x.method == "CONNECT" || x.path.empty()) {
    // Tunnels inside a decrypted connection are not taken apart.
    endExchange(x, NGHTTP2_REFUSED_STREAM);
    return;
  }
  h1::Request r;
  r.method = x.method;
  r.target = x.path;
  r.version = "HTTP/1.1";
  const std::string* host = x.headers.find("host");
  r.headers.add("Host", !x.authority.empty() ? x.authority : host ? *host : exchangeConfig_.host);
  bool hasLength = false;
  for (const auto& [name, value] : x.headers) {
    if (name == "host" || hopByHop(name)) continue;
    if (name == "content-length") hasLength = true;
    r.headers.add(name, value);
  }
  if (!x.cookie.empty()) r.headers.add("cookie", x.cookie);
  if (x.reqEnded) {
    if (!hasLength && (x.method == "POST" || x.method == "PUT" || x.method == "PATCH"))
      r.headers.add("content-length", "0");
  } else if (!hasLength) {
    r.headers.add("transfer-encoding", "chunked");
    x.reqChunked = true;
  }
  x.req = h1::serializeRequestHead(r) + x.req;
  if (!idle_.empty()) {
    // A session whose exchange is over keeps its origin connection for the next stream.
    Idle next = std::move(idle_.back());
    idle_.pop_back();
    x.session = std::move(next.session);
    x.pipe = next.pipe;
    x.pipe->attach(&x);
    x.pipe->notify();
    return;
  }
  auto pipe = std::make_unique<FrontPipe>(this, &x, loop_);
  x.pipe = pipe.get();
  std::weak_ptr<bool> weak = alive_;
  x.session = std::make_unique<Session>(loop_, std::move(pipe), std::vector<uint8_t>(), exchangeConfig_, hooks_,
                                        [this, weak](Session* s) {
                                          if (!weak.expired()) onSessionClosed(s);
                                        });
  if (x.session->start() != Error::Ok) {
    x.session.reset();
    x.pipe = nullptr;
    endExchange(x, NGHTTP2_INTERNAL_ERROR);
  }
}

void H2Front::onSessionClosed(Session* s) {
  std::unique_ptr<Session> gone;
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->session.get() != s) continue;
    gone = std::move(it->session);
    idle_.erase(it);
    break;
  }
  for (auto it = streams_.begin(); !gone && it != streams_.end(); ++it) {
    Exchange& e = *it->second;
    if (e.session.get() != s) continue;
    e.sessionShut = true;
    if (!e.streamClosed) {
      processResponse(e);
      if (!e.bodyEnded) endExchange(e, NGHTTP2_INTERNAL_ERROR);
    }
    gone = std::move(e.session);
    e.pipe = nullptr;
    if (e.streamClosed) streams_.erase(it);
    break;
  }
  if (!gone) return;
  // Destroyed from a timer: this runs inside the session's own close report.
  auto holder = std::make_shared<std::unique_ptr<Session>>(std::move(gone));
  loop_.addTimer(0, [holder] { holder->reset(); });
  schedule();
}

void H2Front::recycleSessions() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    Exchange& x = *it->second;
    if (!x.complete || !x.session || x.inputEnd) {
      ++it;
      continue;
    }
    bool reusable = x.reqEnded && x.reqOff == x.req.size() && !x.reset && !x.session->closed() &&
                    x.session->state() == Session::State::ReadHead && idle_.size() < kMaxIdle;
    if (!reusable) {
      x.inputEnd = true;  // the session reads the end and closes
      if (x.pipe) x.pipe->notify();
      ++it;
      continue;
    }
    x.pipe->attach(nullptr);
    idle_.push_back(Idle{std::move(x.session), x.pipe});
    x.pipe = nullptr;
    if (x.streamClosed) it = streams_.erase(it);
    else ++it;
  }
}

void H2Front::processResponse(Exchange& x) {
  if (x.reset || x.streamClosed) return;
  while (!x.headDone) {
    uint64_t len = 0;
    h1::ParseStatus st = h1::scanHeadEnd(x.scan, x.resp, len);
    if (st == h1::ParseStatus::Incomplete) {
      if (x.sessionShut) endExchange(x, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    h1::Response resp;
    if (st != h1::ParseStatus::Complete ||
        h1::parseResponseHead(std::string_view(x.resp).substr(0, len), resp) != h1::ParseStatus::Complete ||
        !h1::responseBodyFraming(resp, x.method, x.framing) || resp.status == 101) {
      endExchange(x, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    x.resp.erase(0, len);
    x.scan.resume = 0;
    if (x.framing.interim) continue;  // 100 Continue and the like stay between the Session and the origin
    std::vector<std::string> store;
    store.reserve(2 * resp.headers.size() + 2);
    std::vector<nghttp2_nv> nv;
    auto add = [&](std::string n, std::string v) {
      store.push_back(std::move(n));
      store.push_back(std::move(v));
    };
    add(":status", std::to_string(resp.status));
    for (const auto& [name, value] : resp.headers) {
      std::string lower = toLowerAscii(name);
      if (hopByHop(lower)) continue;
      // A chunked or close-delimited body has no length to announce; HEAD and 304 keep theirs.
      if (lower == "content-length" &&
          (x.framing.kind == h1::BodyKind::Chunked || x.framing.kind == h1::BodyKind::UntilClose))
        continue;
      add(std::move(lower), value);
    }
    for (size_t i = 0; i + 1 < store.size(); i += 2) {
      nghttp2_nv e;
      e.name = reinterpret_cast<uint8_t*>(store[i].data());
      e.namelen = store[i].size();
      e.value = reinterpret_cast<uint8_t*>(store[i + 1].data());
      e.valuelen = store[i + 1].size();
      e.flags = NGHTTP2_NV_FLAG_NONE;
      nv.push_back(e);
    }
    x.headDone = true;
    x.left = x.framing.length;
    bool noBody = x.framing.kind == h1::BodyKind::None || x.method == "HEAD" ||
                  (x.framing.kind == h1::BodyKind::ContentLength && x.framing.length == 0);
    if (noBody) {
      x.bodyEnded = true;
      x.complete = true;
      nghttp2_submit_response(lib_, x.id, nv.data(), nv.size(), nullptr);
    } else {
      nghttp2_data_provider provider{};
      provider.read_callback = Callbacks::readBody;
      nghttp2_submit_response(lib_, x.id, nv.data(), nv.size(), &provider);
    }
  }
  if (!x.bodyEnded) {
    switch (x.framing.kind) {
      case h1::BodyKind::ContentLength: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(x.left, x.resp.size()));
        x.body.append(x.resp, 0, n);
        x.resp.erase(0, n);
        x.left -= n;
        x.bodyEnded = x.left == 0;
        break;
      }
      case h1::BodyKind::Chunked: {
        auto r = x.chunks.feed(x.resp, x.body);
        x.resp.erase(0, r.consumed);
        if (r.error) {
          endExchange(x, NGHTTP2_INTERNAL_ERROR);
          return;
        }
        x.bodyEnded = r.done;
        break;
      }
      default:
        x.body += x.resp;
        x.resp.clear();
        x.bodyEnded = x.sessionShut && !x.cut;
        break;
    }
  }
  if (x.sessionShut && !x.bodyEnded) {
    endExchange(x, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (x.deferred && (x.bodyOff < x.body.size() || x.bodyEnded)) {
    x.deferred = false;
    nghttp2_session_resume_data(lib_, x.id);
  }
  schedule();
}

void H2Front::endExchange(Exchange& x, uint32_t rstError) {
  if (x.reset) return;
  x.reset = true;
  if (x.unconsumed && lib_) nghttp2_session_consume_connection(lib_, x.unconsumed);
  x.unconsumed = 0;
  if (!x.streamClosed) nghttp2_submit_rst_stream(lib_, NGHTTP2_FLAG_NONE, x.id, rstError);
  if (x.pipe) x.pipe->notify();
  schedule();
}

}  // namespace quor::mitm
