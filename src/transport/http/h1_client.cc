#include "transport/http/h1_client.h"

#include "core/ascii.h"
#include "core/log.h"
#include "core/monotonic_clock.h"

namespace quor {

namespace {
bool hasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "x-my-header" -> "X-My-Header".
std::string recased(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? asciiUpper(c) : asciiLower(c);
    up = c == '-';
  }
  return out;
}
}  // namespace

bool serializeH1RequestHead(const HttpRequest& req, std::string& out) {
  if (req.method.empty() || req.path.empty()) return false;
  if (hasCrLf(req.method) || hasCrLf(req.path) || hasCrLf(req.authority)) return false;
  if (req.path.find(' ') != std::string::npos) return false;
  out = req.method + " " + req.path + " HTTP/1.1\r\nHost: " + req.authority + "\r\n";
  for (auto& [name, value] : req.headers) {
    if (name.empty() || hasCrLf(name) || hasCrLf(value) || name.find(':') != std::string::npos) return false;
    if (equalsIgnoreCase(name, "host") || equalsIgnoreCase(name, "content-length") ||
        equalsIgnoreCase(name, "transfer-encoding") || equalsIgnoreCase(name, "connection"))
      continue;
    out += recased(name) + ": " + value + "\r\n";
  }
  if (req.hasBody) out += "Content-Length: " + std::to_string(req.contentLength.value_or(0)) + "\r\n";
  out += "\r\n";
  return true;
}

std::shared_ptr<H1Client> H1Client::create(EventLoop& loop, Dialer& dialer, Endpoint target,
                                           std::shared_ptr<bool> ownerAlive) {
  auto c = std::make_shared<H1Client>(Private{}, loop, dialer, std::move(target), std::move(ownerAlive));
  c->self_ = c;
  return c;
}

H1Client::H1Client(Private, EventLoop& loop, Dialer& dialer, Endpoint target, std::shared_ptr<bool> ownerAlive)
    : loop_(loop), dialer_(dialer), target_(std::move(target)) {
  if (!ownerAlive) ownFlag_ = ownerAlive = std::make_shared<bool>(true);
  ownerAlive_ = ownerAlive;
}

H1Client::~H1Client() {
  if (idleTimer_) loop_.cancelTimer(idleTimer_);
  for (auto& c : idle_) H1Conn::close(std::move(c));
}

bool H1Client::isUsable() const {
  auto flag = ownerAlive_.lock();
  return flag && *flag;
}

HttpExchangePtr H1Client::request(const HttpRequest& req) {
  if (!isUsable() || draining_) return nullptr;
  if (req.hasBody && !req.contentLength) {
    logDebug("[h1] open-ended request body (chunked upload) not supported, rejecting");
    return nullptr;
  }
  std::string head;
  if (!serializeH1RequestHead(req, head)) {
    logWarn("[h1] request line / headers contain illegal characters (CR, LF or space), rejecting");
    return nullptr;
  }
  ++requests_;
  auto ex = std::make_unique<H1Exchange>(H1Exchange::Private{}, self_.lock(), std::move(head), req);
  if (auto conn = takeIdle()) {
    ex->attach(std::move(conn));
    return ex;
  }
  // A dialer may complete inside dial(); the exchange is not returned yet
  // then, so such a completion is posted.
  auto inDial = std::make_shared<bool>(true);
  std::weak_ptr<bool> alive = ex->alive_;
  H1Exchange* raw = ex.get();
  EventLoop& loop = loop_;
  dialer_.dial(target_, [alive, raw, inDial, &loop](Result<StreamPtr> r) {
    if (alive.expired() || !*alive.lock()) return;
    if (*inDial) {
      auto shared = std::make_shared<Result<StreamPtr>>(std::move(r));
      loop.post([alive, raw, shared] {
        auto a = alive.lock();
        if (a && *a) raw->onDialed(std::move(*shared));
      });
      return;
    }
    raw->onDialed(std::move(r));
  });
  *inDial = false;
  return ex;
}

std::unique_ptr<H1Conn> H1Client::takeIdle() {
  uint64_t now = monotonicMs();
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    if (conn->eof || conn->error != Error::Ok || conn->unread() > 0 || now - conn->idleSince >= kIdleMs) {
      H1Conn::close(std::move(conn));
      continue;
    }
    return conn;
  }
  return nullptr;
}

void H1Client::pool(std::unique_ptr<H1Conn> conn) {
  conn->owner = this;
  conn->idleSince = monotonicMs();
  conn->applyInterest(Event::Readable);
  idle_.push_back(std::move(conn));
  armTimer();
}

void H1Client::drain() {
  draining_ = true;
  for (auto& c : idle_) H1Conn::close(std::move(c));
  idle_.clear();
}

void H1Client::onConnEvent(H1Conn& conn, uint32_t events) {
  if (events & Event::Writable) conn.stream().flush();
  conn.fill();
  if (conn.error == Error::Ok && !conn.eof && conn.unread() == 0) {
    conn.applyInterest(Event::Readable);
    return;
  }
  // The server spoke or closed on an idle connection: it cannot carry a request.
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->get() == &conn) {
      H1Conn::close(std::move(*it));
      idle_.erase(it);
      return;
    }
  }
}

void H1Client::armTimer() {
  if (idleTimer_ || idle_.empty()) return;
  std::weak_ptr<H1Client> weak = self_;
  idleTimer_ = loop_.addTimer(static_cast<uint32_t>(kIdleMs), [weak] {
    if (auto c = weak.lock()) c->sweep();
  });
}

void H1Client::sweep() {
  idleTimer_ = 0;
  uint64_t now = monotonicMs();
  std::deque<std::unique_ptr<H1Conn>> kept;
  for (auto& c : idle_) {
    if (now - c->idleSince >= kIdleMs)
      H1Conn::close(std::move(c));
    else
      kept.push_back(std::move(c));
  }
  idle_ = std::move(kept);
  armTimer();
}

}  // namespace quor
