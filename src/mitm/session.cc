#include "mitm/session.h"

#include <algorithm>
#include <charconv>

#include "core/ascii.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"
#include "mitm/body_jobs.h"
#include "mitm/h2_front.h"
#include "mitm/h2_upstream.h"
#include "transport/tls/tls_stream.h"

namespace quor::mitm {

namespace {

constexpr size_t kRead = 16384;
constexpr size_t kHeadRoom = 65537;
constexpr size_t kKeepCapacity = 32768;
constexpr uint32_t kLingerMs = 2000;
// Rounds per wake-up, each moving at most one read's worth each way: a fast
// download leaves the loop to the other sockets between them.
constexpr int kRounds = 16;

}  // namespace

std::string reasonPhrase(int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

void drained(std::string& buf, size_t& sent) {
  buf.clear();
  sent = 0;
  if (buf.capacity() > kKeepCapacity) std::string().swap(buf);
}

// A peer that always takes a little less than what waits never empties the
// buffer: the sent part goes once it is large, so the buffer stays at about
// the back-pressure bound however long the transfer runs.
void dropSent(std::string& buf, size_t& sent) {
  if (sent == buf.size() && sent > 0) {
    drained(buf, sent);
  } else if (sent >= kKeepCapacity) {
    buf.erase(0, sent);
    sent = 0;
  }
}

}  // namespace

std::string redactUrlQuery(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  size_t hash = url.find('#', q);
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  size_t pos = 0;
  bool first = true;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(pos, amp - pos);
    if (!first) out += '&';
    first = false;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      out += item;
    } else {
      out += item.substr(0, eq + 1);
      if (eq + 1 < item.size()) out += "***";
    }
    pos = amp + 1;
    if (amp == query.size()) break;
  }
  return out;
}

Session::Session(EventLoop& loop, StreamPtr client, std::vector<uint8_t> firstBytes, Config config, Hooks hooks,
                 OnClose onClose)
    : loop_(loop), cfg_(std::move(config)), hooks_(std::move(hooks)), onClose_(std::move(onClose)) {
  state_ = cfg_.serverCtx ? State::ClientHandshake : State::ReadHead;
  if (!client) return;
  if (cfg_.serverCtx) {
    // The host names the leaf for a client that sends no SNI.
    auto t = std::make_unique<TlsStream>(std::move(client), cfg_.serverCtx, cfg_.host, std::string());
    if (t->hasConnection() && (firstBytes.empty() || t->injectInput(firstBytes.data(), firstBytes.size()))) {
      clientTls_ = t.get();
    }
    client_ = std::move(t);
  } else {
    client_ = std::move(client);
    clientIn_.assign(firstBytes.begin(), firstBytes.end());
  }
}

Session::~Session() {
  alive_.reset();
  front_.reset();
  if (reserved_ && cfg_.jobs) cfg_.jobs->release(reserved_);
  reserved_ = 0;
  cancelTimer(handshakeTimer_);
  cancelTimer(driveTimer_);
  cancelTimer(lingerTimer_);
  cancelTimer(idleTimer_);
  unsubscribeClient();
  unsubscribeUp();
}

Error Session::start() {
  if (!client_ || (cfg_.serverCtx && (!clientTls_ || !clientTls_->hasConnection()))) return Error::Proto;
  subscribeClient();
  if (state_ == State::ClientHandshake) {
    Alive weak = alive_;
    handshakeTimer_ = loop_.addTimer(cfg_.handshakeTimeoutMs, [this, weak] {
      if (weak.expired()) return;
      handshakeTimer_ = 0;
      if (state_ != State::ClientHandshake || closed_) return;
      static LogThrottle processThrottle(10000);  // loop thread
      LogThrottle& throttle = cfg_.throttle ? *cfg_.throttle : processThrottle;
      uint64_t held = 0;
      if (throttle.allow("client handshake timeout", held))
        logInfo("[mitm] {} client TLS handshake timed out after {} ms, closed{}", cfg_.host, cfg_.handshakeTimeoutMs,
                LogThrottle::heldText(held));
      close();
    });
  }
  lastMovedMs_ = monotonicMs();
  armIdleTimer(cfg_.idleTimeoutMs);
  drive();
  return Error::Ok;
}

void Session::armIdleTimer(uint32_t ms) {
  cancelTimer(idleTimer_);
  Alive weak = alive_;
  idleTimer_ = loop_.addTimer(ms, [this, weak] {
    if (weak.expired()) return;
    idleTimer_ = 0;
    onIdleTimer();
  });
}

// Steps with bounds of their own: handshakes, hooks, body jobs, the dial.
bool Session::waitsOnItself() const {
  switch (state_) {
    case State::ClientHandshake:
    case State::AwaitDecision:
    case State::RequestBodyJob:
    case State::AwaitRequestBodyEdit:
    case State::Dialing:
    case State::UpstreamHandshake:
    case State::Http2: return true;
    case State::Exchange:
      return resp_ == Resp::AwaitResponseEdit || resp_ == Resp::ResponseBodyJob ||
             resp_ == Resp::AwaitResponseBodyEdit;
    default: return lingering_;
  }
}

void Session::onIdleTimer() {
  if (closed_ || front_) return;
  const uint64_t now = monotonicMs();
  // Request bytes the HTTP/2 adapter still holds are on their way out, not
  // sent: the origin has not been asked to answer yet.
  const bool sending = up_ && state_ == State::Exchange && (up_->pending() & Event::Writable);
  if (sending || waitsOnItself()) lastMovedMs_ = now;
  const uint64_t quiet = now - lastMovedMs_;
  if (quiet < cfg_.idleTimeoutMs) {
    armIdleTimer(static_cast<uint32_t>(cfg_.idleTimeoutMs - quiet));
    return;
  }
  const std::string text = fmt::format("nothing moved to or from {} for {} ms", cfg_.host, cfg_.idleTimeoutMs);
  if (!inRequest_) {
    logDebug("[mitm] {}, closed", text);
    close();
    return;
  }
  logInfo("[mitm] {} {}: {}, {}", req_.method, redactUrlQuery(url_), text, respStarted_ ? "closed" : "answered 504");
  dropUpstream();
  if (!respStarted_) {
    sendError(504, text);
    scheduleDrive();
  } else {
    finishRequest(status_, false);
    close();
  }
}

size_t Session::heldBytes() const {
  return clientIn_.size() + upIn_.size() + clientOut_.size() + upOut_.size() + (upH2_ ? upH2_->heldBytes() : 0);
}

void Session::cancelTimer(uint64_t& id) {
  if (id) loop_.cancelTimer(id);
  id = 0;
}

// ---- registration ----

void Session::subscribeClient() {
  if (!client_) return;
  Alive weak = alive_;
  if (client_->isVirtual()) {
    client_->setReadyCallback([this, weak](uint32_t) {
      if (!weak.expired()) drive();
    });
    clientSubscribed_ = true;
  } else {
    clientSubscribed_ = loop_.watch(client_->socket(), Event::Readable, [this, weak](Socket, uint32_t) {
                          if (!weak.expired()) drive();
                        }) == Error::Ok;
  }
}

bool Session::subscribeUp() {
  if (!up_) return false;
  Alive weak = alive_;
  if (up_->isVirtual()) {
    up_->setReadyCallback([this, weak](uint32_t) {
      if (!weak.expired()) drive();
    });
    upSubscribed_ = true;
  } else {
    upSubscribed_ = loop_.watch(up_->socket(), Event::Readable, [this, weak](Socket, uint32_t) {
                      if (!weak.expired()) drive();
                    }) == Error::Ok;
  }
  return upSubscribed_;
}

void Session::unsubscribeClient() {
  if (!clientSubscribed_ || !client_) return;
  clientSubscribed_ = false;
  if (client_->isVirtual()) {
    client_->setInterest(0);
    client_->setReadyCallback(nullptr);
  } else {
    loop_.unwatch(client_->socket());
  }
}

void Session::unsubscribeUp() {
  if (!upSubscribed_ || !up_) return;
  upSubscribed_ = false;
  if (up_->isVirtual()) {
    up_->setInterest(0);
    up_->setReadyCallback(nullptr);
  } else {
    loop_.unwatch(up_->socket());
  }
}

bool Session::wantsClientRead() const {
  if (closed_ || clientEnd_ || lingering_) return false;
  size_t n = clientIn_.size();
  switch (state_) {
    // Answers to pipelined requests wait for the client to read them.
    case State::ReadHead: return n < kHeadRoom && clientOutBacklog() < kBackPressureBytes;
    case State::AwaitDecision:
    case State::Dialing:
    case State::UpstreamHandshake:
    case State::Exchange: return n < (reqBodyComplete_ ? kHeadRoom : kRead);
    case State::BufferRequestBody: return n < kRead;
    case State::Tunnel: return n < kRead && upOutBacklog() < kBackPressureBytes;
    default: return false;
  }
}

bool Session::wantsUpstreamRead() const {
  if (closed_ || !up_ || upEnd_) return false;
  size_t n = upIn_.size();
  switch (state_) {
    case State::ReadHead: return n < kRead;
    case State::Exchange:
      switch (resp_) {
        // Interim heads go to the client as they come: they wait for it too.
        case Resp::ReadResponseHead: return n < kHeadRoom && clientOutBacklog() < kBackPressureBytes;
        case Resp::BufferResponseBody: return n < kRead;
        case Resp::AwaitResponseEdit:
        case Resp::ResponseBodyJob:
        case Resp::AwaitResponseBodyEdit: return false;
        default: return n < kRead && clientOutBacklog() < kBackPressureBytes;
      }
    case State::Tunnel: return n < kRead && clientOutBacklog() < kBackPressureBytes;
    default: return false;
  }
}

void Session::updateInterest() {
  if (closed_) return;
  if (client_ && clientSubscribed_) {
    uint32_t ev = 0;
    if (state_ == State::ClientHandshake) {
      ev = Event::Readable | (client_->pending() & Event::Writable);
    } else {
      if (wantsClientRead() || lingering_) ev |= Event::Readable;
      if (clientOut_.size() > clientOutSent_ || (client_->pending() & Event::Writable)) ev |= Event::Writable;
    }
    if (client_->isVirtual()) client_->setInterest(ev);
    else loop_.modify(client_->socket(), ev);
  }
  if (up_ && upSubscribed_) {
    uint32_t ev = 0;
    if (state_ == State::UpstreamHandshake) {
      ev = Event::Readable | (up_->pending() & Event::Writable);
    } else {
      if (wantsUpstreamRead()) ev |= Event::Readable;
      if ((state_ == State::Exchange || state_ == State::Tunnel) &&
          (upOut_.size() > upOutSent_ || (up_->pending() & Event::Writable)))
        ev |= Event::Writable;
    }
    if (up_->isVirtual()) up_->setInterest(ev);
    else loop_.modify(up_->socket(), ev);
  }
}

// ---- the drive loop ----

void Session::scheduleDrive() {
  if (driveTimer_ || closed_) return;
  Alive weak = alive_;
  driveTimer_ = loop_.addTimer(0, [this, weak] {
    if (weak.expired()) return;
    driveTimer_ = 0;
    drive();
  });
}

void Session::drive() {
  if (closed_ || front_) return;
  cancelTimer(driveTimer_);
  if (state_ == State::ClientHandshake) {
    Error e = clientTls_->handshake();
    if (e == Error::Again) {
      updateInterest();
      return;
    }
    if (e != Error::Ok) {
      int alert = clientTls_->alert();
      logDebug("[mitm] {} client TLS handshake failed (alert {}): {}", cfg_.host, alert, clientTls_->failureText(e));
      if (hooks_.onClientTlsFailure) hooks_.onClientTlsFailure(alert);
      close();
      return;
    }
    cancelTimer(handshakeTimer_);
    if (clientTls_->alpn() == "h2") {
      startHttp2Front();
      return;
    }
    state_ = State::ReadHead;
  }
  if (state_ == State::UpstreamHandshake && upTls_) {
    Error e = upTls_->handshake();
    if (e != Error::Again) {
      if (e != Error::Ok) {
        failUpstream(fmt::format("upstream TLS handshake with {} failed: {}", cfg_.host, upTls_->failureText(e)));
      } else {
        onUpstreamReady();
      }
      if (closed_) return;
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    bool progress = false;
    if (lingering_) {
      lingerDrain();
      if (closed_) return;
      updateInterest();
      return;
    }
    progress |= readClient();
    if (closed_) return;
    progress |= readUpstream();
    if (closed_) return;
    progress |= step();
    if (closed_) return;
    progress |= flushUpstream();
    if (closed_) return;
    progress |= flushClient();
    if (closed_) return;
    if (!progress) {
      updateInterest();
      return;
    }
  }
  updateInterest();
  scheduleDrive();
}

bool Session::readClient() {
  bool progress = false;
  char buf[kRead];
  while (wantsClientRead()) {
    size_t cap = (state_ == State::ReadHead || (reqBodyComplete_ && state_ != State::Tunnel)) ? kHeadRoom : kRead;
    if (clientIn_.size() >= cap) break;
    size_t want = std::min(kRead, cap - clientIn_.size());
    IoResult r = client_->read(buf, want);
    if (r.isOk()) {
      clientIn_.append(buf, r.bytes);
      lastMovedMs_ = monotonicMs();
      progress = true;
      continue;
    }
    if (r.error == Error::Again) break;
    if (r.error != Error::Eof) logDebug("[mitm] {} client read error: {}", cfg_.host, errorName(r.error));
    clientEnd_ = true;
    progress = true;
    break;
  }
  return progress;
}

bool Session::readUpstream() {
  bool progress = false;
  char buf[kRead];
  while (wantsUpstreamRead()) {
    size_t cap = (state_ == State::Exchange && resp_ == Resp::ReadResponseHead) ? kHeadRoom : kRead;
    if (upIn_.size() >= cap) break;
    size_t want = std::min(kRead, cap - upIn_.size());
    IoResult r = up_->read(buf, want);
    if (r.isOk()) {
      upIn_.append(buf, r.bytes);
      lastMovedMs_ = monotonicMs();
      progress = true;
      continue;
    }
    if (r.error == Error::Again) break;
    if (r.error != Error::Eof) {
      logDebug("[mitm] {} upstream read error: {}", cfg_.host, errorName(r.error));
      upFailed_ = true;
    }
    upEnd_ = true;
    progress = true;
    break;
  }
  return progress;
}

bool Session::flushClient() {
  if (state_ == State::ClientHandshake || !client_) return false;
  Error f = client_->flush();
  if (f != Error::Ok && f != Error::Again) {
    close();
    return true;
  }
  bool progress = false;
  uint64_t written = 0;
  while (clientOutSent_ < clientOut_.size()) {
    IoResult r = client_->write(clientOut_.data() + clientOutSent_, clientOutBacklog());
    if (r.isOk()) {
      clientOutSent_ += r.bytes;
      written += r.bytes;
      progress = true;
      continue;
    }
    if (r.error == Error::Again) break;
    logDebug("[mitm] {} write to client failed: {}", cfg_.host, errorName(r.error));
    if (written && hooks_.onTraffic) hooks_.onTraffic(0, written);
    close();
    return true;
  }
  if (written) lastMovedMs_ = monotonicMs();
  if (written && hooks_.onTraffic) hooks_.onTraffic(0, written);
  dropSent(clientOut_, clientOutSent_);
  if (state_ == State::Closing && clientOut_.empty() && !lingering_ && client_->flush() == Error::Ok) {
    dropUpstream();
    client_->shutdownWrite();
    lingering_ = true;
    Alive weak = alive_;
    lingerTimer_ = loop_.addTimer(kLingerMs, [this, weak] {
      if (weak.expired()) return;
      lingerTimer_ = 0;
      close();
    });
    progress = true;
  }
  return progress;
}

bool Session::flushUpstream() {
  if ((state_ != State::Exchange && state_ != State::Tunnel) || !up_) return false;
  Error f = up_->flush();
  if (f != Error::Ok && f != Error::Again) {
    failUpstream("write to upstream failed");
    return true;
  }
  bool progress = false;
  uint64_t written = 0;
  while (upOutSent_ < upOut_.size()) {
    IoResult r = up_->write(upOut_.data() + upOutSent_, upOutBacklog());
    if (r.isOk()) {
      upOutSent_ += r.bytes;
      written += r.bytes;
      progress = true;
      continue;
    }
    if (r.error == Error::Again) break;
    if (written && hooks_.onTraffic) hooks_.onTraffic(written, 0);
    failUpstream(fmt::format("write to upstream failed: {}", errorName(r.error)));
    return true;
  }
  if (written) lastMovedMs_ = monotonicMs();
  if (written && hooks_.onTraffic) hooks_.onTraffic(written, 0);
  dropSent(upOut_, upOutSent_);
  return progress;
}

void Session::lingerDrain() {
  char buf[4096];
  for (;;) {
    IoResult r = client_->read(buf, sizeof buf);
    if (r.isOk()) continue;
    if (r.error == Error::Again) return;
    close();
    return;
  }
}

// ---- upstream ----

void Session::dialUp() {
  state_ = State::Dialing;
  if (!hooks_.dial) {
    failUpstream("no dialer");
    return;
  }
  uint64_t gen = ++upGen_;
  Alive weak = alive_;
  std::string outbound = reqOutbound_;
  hooks_.dial(outbound, Endpoint::fromHost(cfg_.host, cfg_.target.port),
              [this, weak, gen, outbound](Result<StreamPtr> result) {
                if (weak.expired() || closed_ || gen != upGen_ || state_ != State::Dialing) return;
                if (!result) {
                  failUpstream(
                      fmt::format("dial {} via '{}' failed: {}", cfg_.host, outbound, errorName(result.error())));
                  scheduleDrive();
                  return;
                }
                onDialed(std::move(result));
              });
}

void Session::onDialed(Result<StreamPtr> result) {
  up_ = result.take();
  upH2_ = nullptr;
  upEnd_ = false;
  upFailed_ = false;
  upOutbound_ = reqOutbound_;
  upKeepAlive_ = true;
  if (tls()) {
    auto t = std::make_unique<TlsStream>(std::move(up_), cfg_.upstreamCtx, cfg_.host, cfg_.host);
    bool ok = t->hasConnection();
    upTls_ = t.get();
    up_ = std::move(t);
    if (!ok) {
      failUpstream("cannot create upstream TLS connection");
      scheduleDrive();
      return;
    }
    state_ = State::UpstreamHandshake;
    Alive weak = alive_;
    cancelTimer(handshakeTimer_);
    handshakeTimer_ = loop_.addTimer(kHandshakeTimeoutMs, [this, weak] {
      if (weak.expired()) return;
      handshakeTimer_ = 0;
      if (closed_ || state_ != State::UpstreamHandshake) return;
      failUpstream(fmt::format("upstream TLS handshake with {} timed out", cfg_.host));
      drive();
    });
    if (!subscribeUp()) failUpstream("cannot subscribe upstream socket");
  } else {
    onUpstreamReady();
    if (!subscribeUp()) failUpstream("cannot subscribe upstream socket");
  }
  scheduleDrive();
}

void Session::onUpstreamReady() {
  cancelTimer(handshakeTimer_);
  if (upTls_ && upTls_->alpn() == "h2" && !switchUpstreamToH2()) return;
  state_ = State::Exchange;
  upOut_ += reqHeadText_;
}

void Session::startHttp2Front() {
  unsubscribeClient();
  clientTls_ = nullptr;
  Config exchange = cfg_;
  exchange.serverCtx = nullptr;
  exchange.decrypted = true;
  Alive weak = alive_;
  front_ = H2Front::create(loop_, std::move(client_), exchange, hooks_, [this, weak] {
    if (!weak.expired()) close();
  });
  state_ = State::Http2;
  if (!front_) close();
}

bool Session::switchUpstreamToH2() {
  // The exchange code speaks HTTP/1.1 only; the adapter carries it over
  // the origin's HTTP/2 connection.
  unsubscribeUp();
  upTls_ = nullptr;
  std::string authority = cfg_.host;
  if (cfg_.target.port != 0 && cfg_.target.port != 443) authority += ":" + std::to_string(cfg_.target.port);
  auto h2 = H2Upstream::create(loop_, std::move(up_), authority);
  if (!h2) {
    failUpstream(fmt::format("HTTP/2 session with {} failed", cfg_.host));
    return false;
  }
  upH2_ = h2.get();
  up_ = std::move(h2);
  if (!subscribeUp()) {
    failUpstream("cannot subscribe upstream stream");
    return false;
  }
  return true;
}

void Session::dropUpstream() {
  if (!up_) return;
  if (state_ == State::UpstreamHandshake) cancelTimer(handshakeTimer_);
  unsubscribeUp();
  upTls_ = nullptr;
  upH2_ = nullptr;
  // Destroyed from a timer: the stream may be inside one of its own callbacks.
  auto holder = std::make_shared<StreamPtr>(std::move(up_));
  loop_.addTimer(0, [holder] { holder->reset(); });
  upEnd_ = false;
  upFailed_ = false;
  upIn_.clear();
  drained(upOut_, upOutSent_);
  upOutbound_.clear();
  ++upGen_;
}

void Session::failUpstream(const std::string& text) {
  logDebug("[mitm] {}", text);
  dropUpstream();
  if (!respStarted_) {
    sendError(502, text);
  } else {
    finishRequest(status_, false);
    close();
  }
}

// ---- replies and logs ----

void Session::writeLocalResponse(int32_t status, const std::string& reason, h1::HeaderList headers,
                                 const std::string& body, bool closeAfter) {
  h1::Response r;
  r.version = "HTTP/1.1";
  r.status = status;
  r.reason = reason.empty() ? reasonPhrase(status) : reason;
  r.headers = std::move(headers);
  // The session frames the reply itself: a Transfer-Encoding from a rule or
  // a script beside our Content-Length would put a kept-alive client out of
  // step, and so would body bytes after a status that has no body.
  r.headers.remove("Transfer-Encoding");
  const bool bodiless = status == 204 || status == 304;
  if (bodiless) r.headers.remove("Content-Length");
  else r.headers.set("Content-Length", std::to_string(body.size()));
  if (closeAfter) r.headers.set("Connection", "close");
  clientOut_ += h1::serializeResponseHead(r);
  if (req_.method != "HEAD" && !bodiless) {
    respBodyBytes_ = 0;
    if (bodies_) {
      bodies_->response.clear();
      bodies_->responseTruncated = false;
    }
    clientOut_ += body;
    countBody(false, body);
  }
  respHeadersLog_ = r.headers;
  status_ = status;
  respStarted_ = true;
  reqBodyComplete_ = true;
  state_ = closeAfter ? State::Closing : State::ReadHead;
}

void Session::sendError(int32_t status, const std::string& message) {
  h1::HeaderList h;
  h.add("Content-Type", "text/plain; charset=utf-8");
  h.add("Cache-Control", "no-store");
  writeLocalResponse(status, "", std::move(h), "Quor MITM: " + message + "\n", true);
  finishRequest(status, true);
}

void Session::finishRequest(int32_t status, bool synthesized) {
  if (!inRequest_) return;
  inRequest_ = false;
  RequestLog log;
  log.method = req_.method;
  log.url = url_;
  log.outbound = synthesized ? std::string() : reqOutbound_;
  log.note = note_;
  log.status = status;
  log.synthesized = synthesized;
  log.startedMs = startWall_;
  log.durationMs = monotonicMs() - startMono_;
  log.requestHeaders = req_.headers;
  log.responseHeaders = respHeadersLog_;
  log.requestBodyBytes = reqBodyBytes_;
  log.responseBodyBytes = respBodyBytes_;
  log.bodies = std::move(bodies_);
  logDebug("[mitm] {} {} → {} {} ({} ms){}", log.method, redactUrlQuery(log.url),
           synthesized ? std::string("(local)") : log.outbound, status, log.durationMs,
           note_.empty() ? std::string() : " " + note_);
  if (hooks_.onRequestLog) hooks_.onRequestLog(log);
}

void Session::addNote(const std::string& text) {
  if (note_.empty()) note_ = text;
  else note_ += ", " + text;
}

std::string Session::buildUrl() const {
  std::string path = req_.target == "*" ? std::string("/") : req_.target;
  if (tls()) {
    std::string url = "https://" + cfg_.host;
    if (cfg_.target.port != 0 && cfg_.target.port != 443) url += ":" + std::to_string(cfg_.target.port);
    return url + path;
  }
  const std::string* h = req_.headers.find("Host");
  return "http://" + (h && !h->empty() ? *h : cfg_.host) + path;
}

void Session::countBody(bool requestSide, std::string_view bytes) {
  (requestSide ? reqBodyBytes_ : respBodyBytes_) += bytes.size();
  if (!bodies_) return;
  std::string& text = requestSide ? bodies_->request : bodies_->response;
  bool& cut = requestSide ? bodies_->requestTruncated : bodies_->responseTruncated;
  size_t room = text.size() < kCapturedBodyLimit ? kCapturedBodyLimit - text.size() : 0;
  text.append(bytes.substr(0, room));
  if (bytes.size() > room) cut = true;
}

void Session::close() {
  if (closed_) return;
  if (inRequest_) finishRequest(status_, false);
  closed_ = true;
  releaseBodyBuffer();
  cancelTimer(handshakeTimer_);
  cancelTimer(driveTimer_);
  cancelTimer(lingerTimer_);
  cancelTimer(idleTimer_);
  unsubscribeClient();
  unsubscribeUp();
  Alive weak = alive_;
  OnClose report = onClose_;  // the callback may destroy this session
  loop_.addTimer(0, [this, weak, report] {
    if (weak.expired()) return;
    if (report) report(this);
  });
}

}  // namespace quor::mitm
