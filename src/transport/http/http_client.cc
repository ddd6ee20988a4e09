#include "transport/http/http_client.h"

#include "core/ascii.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/url_util.h"
#include "transport/http/http_client_exchange.h"
#include "transport/http/http_url.h"

namespace quor {
namespace {

constexpr size_t kReadChunk = 16384;
// Bytes taken per wake-up: a server that sends as fast as the socket goes
// would otherwise keep the loop in one callback for the whole body.
constexpr size_t kReadBudget = 262144;
constexpr size_t kIdleProbe = 256;

bool sendsContentLength(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Credentials that must not follow a redirect to another origin.
bool isCredentialHeader(const std::string& lowerName) {
  return lowerName == "authorization" || lowerName == "proxy-authorization" || lowerName == "cookie";
}

}  // namespace

HttpClient::HttpClient(EventLoop& loop) : loop_(loop) {}

HttpClient::~HttpClient() {
  *alive_ = false;
  for (auto& [id, ex] : exchanges_) {
    if (ex->timerId) loop_.cancelTimer(ex->timerId);
    if (ex->resumeTimerId) loop_.cancelTimer(ex->resumeTimerId);
    if (ex->stream) unsubscribe(*ex->stream);
  }
  for (auto& [key, list] : idle_)
    for (auto& c : list) stopIdleWatch(c);
  for (auto& [serial, hook] : hookedDialers_) hook.first->removeDestroyHook(hook.second);
  exchanges_.clear();
  idle_.clear();
}

HttpClient::Exchange* HttpClient::find(uint64_t id) {
  auto it = exchanges_.find(id);
  return it == exchanges_.end() ? nullptr : it->second.get();
}

void HttpClient::get(Dialer& dialer, std::string_view url, DataCallback onData, DoneCallback onDone, Options options) {
  request(dialer, "GET", url, {}, {}, std::move(onData), std::move(onDone), std::move(options));
}

void HttpClient::post(Dialer& dialer, std::string_view url, std::string contentType, std::span<const uint8_t> body,
                      DataCallback onData, DoneCallback onDone, Options options) {
  request(dialer, "POST", url, std::move(contentType), body, std::move(onData), std::move(onDone),
          std::move(options));
}

void HttpClient::request(Dialer& dialer, std::string method, std::string_view url, std::string contentType,
                         std::span<const uint8_t> body, DataCallback onData, DoneCallback onDone, Options options) {
  auto ex = std::make_unique<Exchange>();
  ex->method = method.empty() ? "GET" : std::move(method);
  ex->contentType = std::move(contentType);
  ex->body.assign(body.begin(), body.end());
  ex->options = std::move(options);
  ex->dialer = &dialer;
  ex->onData = std::move(onData);
  ex->onDone = std::move(onDone);
  begin(std::move(ex), url);
}

void HttpClient::begin(std::unique_ptr<Exchange> owned, std::string_view url) {
  Exchange& ex = *owned;
  ex.id = ++nextId_;
  ex.startMs = monotonicMs();
  exchanges_[ex.id] = std::move(owned);
  uint32_t timeout = ex.options.timeoutMs ? ex.options.timeoutMs : kDefaultTimeoutMs;
  std::weak_ptr<bool> alive = alive_;
  uint64_t id = ex.id;
  ex.timerId = loop_.addTimer(timeout, [this, alive, id, timeout] {
    auto a = alive.lock();
    if (!a || !*a) return;
    Exchange* e = find(id);
    if (!e) return;
    e->timerId = 0;
    logDebug("[http] request timeout ({}ms)", timeout);
    finish(*e, Error::Timeout);
  });
  sendRequest(ex, std::string(url));
}

void HttpClient::sendRequest(Exchange& ex, const std::string& url) {
  std::string userinfo;
  std::string bare = stripUserinfo(url, &userinfo);
  HttpUrl u;
  if (!splitHttpUrl(bare, u)) {
    logWarn("[http] invalid URL: {}", redactUrl(url));
    finish(ex, Error::Config);
    return;
  }
  ex.scheme = u.scheme;
  ex.hostPort = u.hostPort();
  std::string origin = ex.scheme + "://" + ex.hostPort;
  if (ex.origin.empty()) ex.origin = origin;
  if (!userinfo.empty()) {
    ex.authValue = basicAuthValue(userinfo);
    ex.authOrigin = origin;
  }
  const bool sameOrigin = origin == ex.origin;

  std::string userAgent = ex.options.userAgent.empty() ? "quor/1.0" : ex.options.userAgent;
  std::string accept = "*/*";
  std::string contentType = ex.contentType;
  bool callerAuth = false;
  std::string extra;
  for (auto& [name, value] : ex.options.requestHeaders) {
    std::string lower = toLowerAscii(name);
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
        lower == "accept-encoding" || lower == "keep-alive" || lower == "te" || lower == "upgrade")
      continue;
    if (lower == "user-agent") {
      userAgent = value;
      continue;
    }
    if (lower == "accept") {
      accept = value;
      continue;
    }
    if (lower == "content-type") {
      contentType = value;
      continue;
    }
    if (!sameOrigin && isCredentialHeader(lower)) continue;
    if (lower == "authorization") callerAuth = true;
    extra += name + ": " + value + "\r\n";
  }

  std::string head = ex.method + " " + u.path + " HTTP/1.1\r\n";
  head += "Host: " + ex.hostPort + "\r\n";
  head += "User-Agent: " + userAgent + "\r\n";
  head += "Accept: " + accept + "\r\n";
  if (!ex.authValue.empty() && ex.authOrigin == origin && !callerAuth)
    head += "Authorization: " + ex.authValue + "\r\n";
  head += "Accept-Encoding: identity\r\n";
  head += (ex.options.probe || ex.options.keepAlive) ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += extra;
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  if (!ex.body.empty() || !contentType.empty() || sendsContentLength(ex.method))
    head += "Content-Length: " + std::to_string(ex.body.size()) + "\r\n";
  head += "\r\n";

  ex.out.assign(head.begin(), head.end());
  ex.out.insert(ex.out.end(), ex.body.begin(), ex.body.end());
  ex.outOffset = 0;
  ex.requestWritten = false;
  if (ex.options.probe) ex.savedRequest = ex.out;
  ex.endpoint = Endpoint::fromHost(u.host, u.port);
  ex.poolKey = std::to_string(ex.dialer->serial()) + "|" + origin;
  ex.reused = false;
  if (ex.options.keepAlive && tryReuse(ex)) return;
  dialFresh(ex);
}

bool HttpClient::tryReuse(Exchange& ex) {
  auto it = idle_.find(ex.poolKey);
  if (it == idle_.end() || it->second.empty()) return false;
  IdleConn c = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) idle_.erase(it);
  stopIdleWatch(c);
  ex.stream = std::move(c.stream);
  ex.reused = true;
  ex.bytesArrived = false;
  ex.connectedMs = monotonicMs();
  uint32_t events = Event::Readable;
  bool ok = writeSome(ex);
  if (ok) {
    if (!ex.requestWritten) events |= Event::Writable;
    ok = subscribe(ex, events);
  }
  if (!ok && !redialAfterReuse(ex)) fail(ex, Error::Io);
  return true;
}

void HttpClient::dialFresh(Exchange& ex) {
  std::weak_ptr<bool> alive = alive_;
  uint64_t id = ex.id;
  // A dialer may answer inside dial(); that answer is posted so the caller
  // is never re-entered.
  auto inCall = std::make_shared<bool>(true);
  ex.dialer->dial(ex.endpoint, [this, alive, id, inCall](Result<StreamPtr> r) {
    auto a = alive.lock();
    if (!a || !*a) return;
    if (*inCall) {
      auto held = std::make_shared<Result<StreamPtr>>(std::move(r));
      loop_.post([this, alive, id, held] {
        auto a2 = alive.lock();
        if (!a2 || !*a2) return;
        onDialed(id, std::move(*held));
      });
      return;
    }
    onDialed(id, std::move(r));
  });
  *inCall = false;
}

void HttpClient::onDialed(uint64_t id, Result<StreamPtr> r) {
  Exchange* ex = find(id);
  if (!ex || ex->finished) return;  // the stream, if any, closes with r
  if (!r) {
    finish(*ex, r.error());
    return;
  }
  ex->stream = r.take();
  ex->bytesArrived = false;
  ex->connectedMs = monotonicMs();
  uint32_t events = Event::Readable;
  bool ok = writeSome(*ex);
  if (ok) {
    if (!ex->requestWritten) events |= Event::Writable;
    ok = subscribe(*ex, events);
  }
  if (!ok) fail(*ex, Error::Io);
}

bool HttpClient::subscribe(Exchange& ex, uint32_t events) {
  Stream& s = *ex.stream;
  std::weak_ptr<bool> alive = alive_;
  uint64_t id = ex.id;
  if (s.isVirtual()) {
    s.setReadyCallback([this, alive, id](uint32_t) {
      // Copies first: the handler may replace this very callback.
      HttpClient* self = this;
      uint64_t myId = id;
      auto a = alive.lock();
      if (!a || !*a) return;
      self->onReady(myId);
    });
    s.setInterest(events);
    return true;
  }
  return loop_.watch(s.pollHandle(), events, [this, alive, id](Socket, uint32_t) {
           HttpClient* self = this;
           uint64_t myId = id;
           auto a = alive.lock();
           if (!a || !*a) return;
           self->onReady(myId);
         }) == Error::Ok;
}

void HttpClient::rearm(Exchange& ex) {
  if (!ex.stream) return;
  uint32_t events = Event::Readable;
  if (!ex.requestWritten || (ex.stream->pending() & Event::Writable)) events |= Event::Writable;
  if (ex.stream->isVirtual()) {
    ex.stream->setInterest(events);
  } else {
    loop_.modify(ex.stream->pollHandle(), events);
  }
}

void HttpClient::unsubscribe(Stream& s) {
  if (s.isVirtual()) {
    s.setInterest(0);
    s.setReadyCallback({});
  } else {
    loop_.unwatch(s.pollHandle());
  }
}

bool HttpClient::writeSome(Exchange& ex) {
  Stream& s = *ex.stream;
  Error f = s.flush();
  if (f != Error::Ok && f != Error::Again) return false;
  while (ex.outOffset < ex.out.size()) {
    IoResult w = s.write(ex.out.data() + ex.outOffset, ex.out.size() - ex.outOffset);
    if (w.error == Error::Again) return true;
    if (w.error != Error::Ok) return false;
    ex.outOffset += w.bytes;
    f = s.flush();
    if (f != Error::Ok && f != Error::Again) return false;
  }
  ex.requestWritten = true;
  f = s.flush();
  return f == Error::Ok || f == Error::Again;
}

void HttpClient::onReady(uint64_t id) {
  Exchange* ex = find(id);
  if (!ex || !ex->stream) return;
  auto alive = alive_;
  if (!ex->requestWritten) {
    if (!writeSome(*ex)) {
      fail(*ex, Error::Io);
      return;
    }
    if (!ex->requestWritten) {
      rearm(*ex);
      return;
    }
  } else if (ex->stream->pending() & Event::Writable) {
    Error f = ex->stream->flush();
    if (f != Error::Ok && f != Error::Again) {
      fail(*ex, Error::Io);
      return;
    }
  }
  char buf[kReadChunk];
  size_t taken = 0;
  while (true) {
    Stream* s = ex->stream.get();
    if (taken >= kReadBudget) {
      // Go on from a 0 ms timer, not from readiness: a layer below may hold
      // what is left, with nothing more on the socket to wake us.
      if (ex->resumeTimerId == 0) {
        ex->resumeTimerId = loop_.addTimer(0, [this, alive, id] {
          if (!*alive) return;
          if (Exchange* e = find(id)) e->resumeTimerId = 0;
          onReady(id);
        });
      }
      return;
    }
    IoResult r = s->read(buf, sizeof(buf));
    if (r.error == Error::Ok) {
      if (r.bytes == 0) continue;
      taken += static_cast<size_t>(r.bytes);
      ex->bytesArrived = true;
      std::string_view piece(buf, static_cast<size_t>(r.bytes));
      if (!ex->headDone) {
        readHead(*ex, piece);
      } else {
        readBody(*ex, piece);
      }
      if (!*alive) return;
      ex = find(id);
      if (!ex || ex->stream.get() != s) return;
      continue;
    }
    if (r.error == Error::Again) {
      rearm(*ex);
      return;
    }
    if (r.error == Error::Eof) {
      if (ex->headDone && ex->bodyMode == Exchange::UntilClose) {
        finish(*ex, responseNow(*ex, ex->received));
        return;
      }
      fail(*ex, Error::Closed);
      return;
    }
    fail(*ex, Error::Io);
    return;
  }
}

void HttpClient::fail(Exchange& ex, Error e) {
  if (redialAfterReuse(ex)) return;
  finish(ex, e);
}

bool HttpClient::redialAfterReuse(Exchange& ex) {
  if (!ex.reused || ex.retried || ex.bytesArrived || ex.headDone) return false;
  logDebug("[http] reused connection was closed by the server, redialing");
  ex.reused = false;
  ex.retried = true;
  if (ex.stream) {
    unsubscribe(*ex.stream);
    ex.stream.reset();
  }
  ex.outOffset = 0;
  ex.requestWritten = false;
  dialFresh(ex);
  return true;
}

void HttpClient::finish(Exchange& ex, Result<Response> r) {
  if (ex.finished) return;
  if (r && ex.options.keepHeaderList) r->headerList = ex.responseHeaderList;
  if (probeSecondRound(ex, r)) return;
  if (r) r->connectMs = ex.connectedMs > ex.startMs ? static_cast<uint32_t>(ex.connectedMs - ex.startMs) : 0;
  ex.finished = true;
  if (ex.timerId) {
    loop_.cancelTimer(ex.timerId);
    ex.timerId = 0;
  }
  if (ex.resumeTimerId) {
    loop_.cancelTimer(ex.resumeTimerId);
    ex.resumeTimerId = 0;
  }
  if (ex.stream) unsubscribe(*ex.stream);
  const Options& o = ex.options;
  bool bodyless = ex.status >= 100 && ex.status <= 199 ? true : (ex.status == 204 || ex.status == 304);
  if (r && !o.truncateAtLimit && !o.skipBodyUnlessSuccess && o.keepAlive && !ex.serverClose && ex.stream &&
      ex.redirects == 0 && (ex.bodyMode != Exchange::UntilClose || bodyless)) {
    putIdle(ex.poolKey, ex.dialer->serial(), *ex.dialer, std::move(ex.stream));
  }
  DoneCallback done = std::move(ex.onDone);
  exchanges_.erase(ex.id);  // ex is gone from here on
  if (done) done(std::move(r));
}

// Idle pool.

void HttpClient::stopIdleWatch(IdleConn& c) {
  if (c.timerId) {
    loop_.cancelTimer(c.timerId);
    c.timerId = 0;
  }
  if (c.stream) unsubscribe(*c.stream);
}

void HttpClient::putIdle(const std::string& key, uint64_t dialerSerial, Dialer& dialer, StreamPtr stream) {
  auto& list = idle_[key];
  if (list.size() >= kMaxIdlePerKey) return;  // the stream closes here
  uint64_t idleId = ++nextIdleId_;
  std::weak_ptr<bool> alive = alive_;
  auto onEvent = [this, alive, key, idleId] {
    HttpClient* self = this;
    std::string k = key;
    uint64_t myId = idleId;
    auto a = alive.lock();
    if (!a || !*a) return;
    self->onIdleEvent(k, myId);
  };
  if (stream->isVirtual()) {
    stream->setReadyCallback([onEvent](uint32_t) { auto f = onEvent; f(); });
    stream->setInterest(Event::Readable);
  } else if (loop_.watch(stream->pollHandle(), Event::Readable, [onEvent](Socket, uint32_t) {
               auto f = onEvent;
               f();
             }) != Error::Ok) {
    if (list.empty()) idle_.erase(key);
    return;
  }
  IdleConn c{idleId, std::move(stream), 0};
  c.timerId = loop_.addTimer(idleTimeoutMs, [this, alive, key, idleId] {
    auto a = alive.lock();
    if (!a || !*a) return;
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    for (auto& e : it->second)
      if (e.id == idleId) e.timerId = 0;
    removeIdle(key, idleId);
  });
  list.push_back(std::move(c));
  if (!hookedDialers_.count(dialerSerial)) {
    uint64_t hookId = dialer.addDestroyHook([this, alive, dialerSerial] {
      auto a = alive.lock();
      if (!a || !*a) return;
      hookedDialers_.erase(dialerSerial);
      closeIdleOf(dialerSerial);
    });
    hookedDialers_[dialerSerial] = {&dialer, hookId};
  }
}

void HttpClient::onIdleEvent(const std::string& key, uint64_t idleId) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return;
  for (auto& c : it->second) {
    if (c.id != idleId) continue;
    char buf[kIdleProbe];
    IoResult r = c.stream->read(buf, sizeof(buf));
    // Anything but "nothing there" (data, a close, an error) spoils it.
    if (r.error != Error::Again) removeIdle(key, idleId);
    return;
  }
}

void HttpClient::removeIdle(const std::string& key, uint64_t idleId) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return;
  auto& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id != idleId) continue;
    IdleConn c = std::move(list[i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (list.empty()) idle_.erase(it);
    stopIdleWatch(c);
    return;  // c's stream closes here
  }
}

void HttpClient::closeIdleOf(uint64_t dialerSerial) {
  std::string prefix = std::to_string(dialerSerial) + "|";
  for (auto it = idle_.lower_bound(prefix); it != idle_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    for (auto& c : it->second) stopIdleWatch(c);
    it = idle_.erase(it);
  }
}

void HttpClient::closeIdle() {
  for (auto& [key, list] : idle_)
    for (auto& c : list) stopIdleWatch(c);
  idle_.clear();
}

size_t HttpClient::idleCount() const {
  size_t n = 0;
  for (auto& [key, list] : idle_) n += list.size();
  return n;
}

}  // namespace quor
