#include "transport/xhttp/xhttp_stream.h"

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/url_util.h"

namespace quor {

namespace {

const char* downloadHint(int32_t status) {
  switch (status) {
    case 404: return "path / host mismatch with server";
    case 400: return "padding or mode rejected by server";
    case 413: return "request body exceeds server limit";
    default: return "rejected by server";
  }
}

}  // namespace

XhttpStream::XhttpStream(EventLoop& loop, XhttpDialer* dialer, XhttpConnPtr conn, XhttpOptions options,
                         std::string authority, std::optional<std::pair<XhttpOptions, std::string>> download,
                         XhttpConnPtr downloadConn)
    : loop_(loop),
      dialer_(dialer),
      conn_(conn),
      uploadConn_(std::move(conn)),
      options_(std::move(options)),
      mode_(effectiveXhttpMode(options_)),
      authority_(std::move(authority)),
      rng_(seedXhttpRng()) {
  if (mode_ != XhttpMode::StreamOne) sessionId_ = makeSessionId();
  uploadPath_ = normalizeXhttpPath(options_.path);
  uploadQuery_ = xhttpPathQuery(options_.path);
  if (download && downloadConn && mode_ != XhttpMode::StreamOne) {
    split_ = true;
    uploadCountRef_ = conn_;
    conn_ = std::move(downloadConn);
    downloadOptions_ = std::move(download->first);
    downloadAuthority_ = std::move(download->second);
  } else {
    downloadOptions_ = options_;
    downloadAuthority_ = authority_;
  }
  downloadPath_ = normalizeXhttpPath(downloadOptions_.path);
  downloadQuery_ = xhttpPathQuery(downloadOptions_.path);
}

XhttpStream::~XhttpStream() {
  *alive_ = false;
  if (waitingForConn_ && dialer_ && (!dialerAlive_ || *dialerAlive_)) dialer_->dropWaiter(*this);
  if (timerId_) loop_.cancelTimer(timerId_);
  auto quiet = [](HttpExchangePtr& e) {
    if (!e) return;
    e->setReadyCallback(nullptr);
    e->setResponseCallback(nullptr);
    e.reset();
  };
  quiet(mainExchange_);
  quiet(uploadExchange_);
  if (inFlightPost_) quiet(inFlightPost_->exchange);
  for (auto& p : outstandingPosts_) quiet(p->exchange);
  if (counted_) {
    if (conn_ && conn_->activeStreams > 0) --conn_->activeStreams;
    if (uploadCountRef_ && uploadCountRef_->activeStreams > 0) --uploadCountRef_->activeStreams;
  }
}

bool XhttpStream::connReady(const XhttpConnPtr& c) const {
  return c && c->transport && c->transport->isUsable() && !c->transport->isDraining();
}

HttpRequest XhttpStream::buildRequest(const std::string& method, const std::string& path, bool hasBody,
                                      std::optional<uint64_t> contentLength, Leg leg) {
  const XhttpOptions& o = leg == Leg::Download ? downloadOptions_ : options_;
  const std::string& authority = leg == Leg::Download ? downloadAuthority_ : authority_;
  HttpRequest r;
  r.method = method;
  r.scheme = o.tls ? "https" : "http";
  r.authority = authority;
  r.path = path;
  r.hasBody = hasBody;
  r.contentLength = contentLength;
  r.headers.add("referer", r.scheme + "://" + authority + path + "?x_padding=" + xhttpPadding(rng_, o.padding));
  bool ownAgent = false;
  for (const auto& [name, value] : o.headers)
    if (name == "user-agent") ownAgent = true;
  if (!ownAgent) r.headers.add("user-agent", o.userAgent);
  r.headers.add("accept", "*/*");
  r.headers.add("accept-language", "en-US,en;q=0.9");
  if (hasBody && !contentLength && !o.noGrpcHeader) r.headers.add("content-type", "application/grpc");
  for (const auto& [name, value] : o.headers) r.headers.add(name, value);
  return r;
}

bool XhttpStream::start() {
  if (!connReady(conn_)) return false;
  if (split_ && !connReady(uploadConn_)) return false;
  switch (mode_) {
    case XhttpMode::PacketUp:
      mainExchange_ = conn_->transport->request(
          buildRequest("GET", downloadPath_ + sessionId_ + downloadQuery_, false, std::nullopt, Leg::Download));
      drawPostLimits();
      break;
    case XhttpMode::StreamUp:
      mainExchange_ = conn_->transport->request(
          buildRequest("GET", downloadPath_ + sessionId_ + downloadQuery_, false, std::nullopt, Leg::Download));
      if (!mainExchange_) break;
      uploadExchange_ = uploadConn_->transport->request(
          buildRequest("POST", uploadPath_ + sessionId_ + uploadQuery_, true, std::nullopt, Leg::Upload));
      if (!uploadExchange_) {
        mainExchange_.reset();
        break;
      }
      uploadExchange_->setResponseCallback([this] {
        int32_t st = uploadExchange_->status();
        if (st != 200) fail(Error::Proto, "upload POST response " + std::to_string(st));
      });
      uploadExchange_->setReadyCallback([this](uint32_t ev) { onUploadEvent(ev); });
      uploadExchange_->setInterest(Event::Readable);
      break;
    default:
      mainExchange_ = conn_->transport->request(
          buildRequest("POST", uploadPath_ + uploadQuery_, true, std::nullopt, Leg::Upload));
      break;
  }
  if (!mainExchange_) return false;
  counted_ = true;
  startMs_ = monotonicMs();
  ++conn_->activeStreams;
  if (uploadCountRef_) ++uploadCountRef_->activeStreams;
  mainExchange_->setResponseCallback([this] { onDownHeaders(); });
  mainExchange_->setReadyCallback([this](uint32_t ev) { onMainEvent(ev); });
  mainExchange_->setInterest(Event::Readable);
  // Paths and hosts often carry the shared secret.
  if (split_)
    logDebug("[xhttp] start mode={} sid={} upload path={} host={} | download path={} host={}", xhttpModeName(mode_),
             sessionId_, redactPath(uploadPath_), redactHost(authority_), redactPath(downloadPath_),
             redactHost(downloadAuthority_));
  else
    logDebug("[xhttp] start mode={} sid={} path={} host={}", xhttpModeName(mode_), sessionId_,
             redactPath(uploadPath_), redactHost(authority_));
  return true;
}

void XhttpStream::notify(uint32_t events) {
  if (!readyCallback_) return;
  // The owner may replace the callback or destroy the stream inside it.
  ReadyCallback cb = readyCallback_;
  cb(events);
}

void XhttpStream::fail(Error code, const std::string* text) {
  if (failed_) return;
  failed_ = true;
  error_ = code;
  if (text)
    logWarn("[xhttp] {}（mode={} path={} host={}）", *text, xhttpModeName(mode_), redactPath(uploadPath_),
            redactHost(authority_));
  downReady_ = true;
  notify(Event::Readable | Event::Writable);
}

void XhttpStream::onDownHeaders() {
  const int32_t status = mainExchange_->status();
  logDebug("[xhttp] sid={} download response headers {} ({} ms)", sessionId_, status, monotonicMs() - startMs_);
  if (status != 200) {
    fail(Error::Proto, "download response " + std::to_string(status) + ": " + downloadHint(status));
    return;
  }
  if (downReady_) return;
  downReady_ = true;
  std::shared_ptr<bool> alive = alive_;
  loop_.post([this, alive] {
    if (*alive) notify(Event::Readable);
  });
}

void XhttpStream::onMainEvent(uint32_t events) {
  std::shared_ptr<bool> alive = alive_;
  auto writable = [&] {
    if (*alive && mode_ == XhttpMode::StreamOne && (events & Event::Writable) && (interest_ & Event::Writable))
      notify(Event::Writable);
  };
  if (events & Event::Readable) {
    if (!downReady_ && mainExchange_->isClosed()) {
      Error e = mainExchange_->error();
      fail(e == Error::Ok ? Error::Proto : e, "download stream ended before response headers");
      return;
    }
    if (interest_ != 0 || !downReady_) notify(Event::Readable);
  }
  writable();
}

void XhttpStream::onUploadEvent(uint32_t events) {
  std::shared_ptr<bool> alive = alive_;
  auto writable = [&] {
    if (*alive && (events & Event::Writable) && (interest_ & Event::Writable)) notify(Event::Writable);
  };
  if (events & Event::Readable) {
    char buf[4096];
    IoResult r;
    do {
      r = uploadExchange_->read(buf, sizeof buf);
    } while (r.error == Error::Ok && r.bytes > 0);
    if (r.error == Error::Ok || r.error == Error::Again || (r.error == Error::Eof && writeShut_)) {
      writable();
      return;
    }
    if (r.error == Error::Eof) fail(Error::Eof, nullptr);
    else fail(r.error, "upload stream ended abnormally");
    return;
  }
  writable();
}

IoResult XhttpStream::read(void* buf, size_t len) {
  if (failed_) return {0, error_ == Error::Ok ? Error::Eof : error_};
  if (!mainExchange_) return {0, Error::Closed};
  if (!downReady_) return {0, Error::Again};
  IoResult r = mainExchange_->read(buf, len);
  if (r.error == Error::Ok && r.bytes > 0 && !firstDataLogged_) {
    firstDataLogged_ = true;
    logDebug("[xhttp] sid={} first download data {} bytes ({} ms)", sessionId_, r.bytes, monotonicMs() - startMs_);
  }
  if (r.error != Error::Ok && r.error != Error::Again && r.error != Error::Eof) {
    failed_ = true;
    error_ = r.error;
  }
  return r;
}

IoResult XhttpStream::write(const void* data, size_t len) {
  if (failed_) return {0, error_ == Error::Ok ? Error::Closed : error_};
  if (writeShut_) return {0, Error::Closed};
  switch (mode_) {
    case XhttpMode::StreamUp:
      return uploadExchange_ ? uploadExchange_->write(data, len) : IoResult{0, Error::Closed};
    case XhttpMode::StreamOne:
      return mainExchange_ ? mainExchange_->write(data, len) : IoResult{0, Error::Closed};
    default:
      return writePacketUp(static_cast<const uint8_t*>(data), len);
  }
}

Error XhttpStream::shutdownWrite() {
  if (writeShut_) return Error::Ok;
  writeShut_ = true;
  switch (mode_) {
    case XhttpMode::StreamUp:
      return uploadExchange_ ? uploadExchange_->shutdownWrite() : Error::Closed;
    case XhttpMode::StreamOne:
      return mainExchange_ ? mainExchange_->shutdownWrite() : Error::Closed;
    default:
      flushChunk(true);
      return Error::Ok;
  }
}

Error XhttpStream::flush() {
  Error last = Error::Ok;
  auto one = [&](const HttpExchangePtr& e) {
    if (!e) return;
    Error r = e->flush();
    if (r != Error::Ok) last = r;
  };
  one(mainExchange_);
  one(uploadExchange_);
  if (inFlightPost_) one(inFlightPost_->exchange);
  for (const auto& p : outstandingPosts_) one(p->exchange);
  return last;
}

Socket XhttpStream::pollHandle() const {
  if (mainExchange_) return mainExchange_->pollHandle();
  if (uploadExchange_) return uploadExchange_->pollHandle();
  return kInvalidSocket;
}

void XhttpStream::setInterest(uint32_t events) {
  interest_ = events;
  if (mainExchange_)
    mainExchange_->setInterest(Event::Readable |
                               (mode_ == XhttpMode::StreamOne ? (events & Event::Writable) : 0u));
  if (uploadExchange_) uploadExchange_->setInterest(Event::Readable | (events & Event::Writable));
}

}  // namespace quor
