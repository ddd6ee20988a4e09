#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "core/log.h"
#include "transport/http/h1_client.h"

namespace quor {

namespace {
constexpr size_t kMaxHead = 16384;
constexpr size_t kMaxChunkLine = 4096;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Position of "\r\n" in [p, p+n), or npos.
size_t findCrLf(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n; ++i)
    if (p[i] == '\r' && p[i + 1] == '\n') return i;
  return std::string_view::npos;
}
}  // namespace

H1Exchange::H1Exchange(Private, std::shared_ptr<H1Client> client, std::string head, const HttpRequest& req)
    : client_(std::move(client)),
      output_(head.begin(), head.end()),
      hasBody_(req.hasBody),
      bodyRemaining_(req.hasBody ? req.contentLength.value_or(0) : 0),
      isHead_(req.method == "HEAD") {}

H1Exchange::~H1Exchange() {
  *alive_ = false;
  if (!conn_) return;
  auto conn = std::move(conn_);
  conn->owner = nullptr;
  H1Client& c = *client_;
  bool reusable = done_ && error_ == Error::Ok && keepAlive_ && queued() == 0 && !(hasBody_ && bodyRemaining_ > 0) &&
                  conn->unread() == 0 && !conn->eof && conn->error == Error::Ok && c.isUsable() && !c.draining_ &&
                  c.idle_.size() < H1Client::kMaxIdle;
  if (reusable)
    c.pool(std::move(conn));
  else
    H1Conn::close(std::move(conn));
}

Socket H1Exchange::pollHandle() const { return conn_ ? conn_->stream().pollHandle() : kInvalidSocket; }

void H1Exchange::attach(std::unique_ptr<H1Conn> conn) {
  conn_ = std::move(conn);
  conn_->owner = this;
  Error e = sendPending();
  if (e != Error::Ok) {
    fail(e, "request send failed");
    return;
  }
  updateConnInterest();
}

void H1Exchange::onDialed(Result<StreamPtr> r) {
  auto alive = alive_;
  if (done_) return;
  auto callWithInterest = [&] {
    if (interest_ != 0 && ready_) {
      auto cb = ready_;
      cb(interest_);
    }
  };
  if (!r) {
    fail(r.error() == Error::Ok ? Error::Io : r.error(), "dial failed");
    callWithInterest();
    return;
  }
  auto conn = std::make_unique<H1Conn>(client_->loop_, r.take());
  conn->owner = this;
  if (!conn->start()) {
    fail(Error::Io, "event loop subscription failed");
    callWithInterest();
    return;
  }
  attach(std::move(conn));
  if (!done_ && (interest_ & Event::Writable) && acceptsBody()) {
    if (ready_) {
      auto cb = ready_;
      cb(Event::Writable);
    }
  } else if (done_) {
    callWithInterest();
  }
}

Error H1Exchange::sendPending() {
  if (!conn_) return Error::Ok;
  Stream& s = conn_->stream();
  while (written_ < output_.size()) {
    IoResult r = s.write(output_.data() + written_, output_.size() - written_);
    if (r.error == Error::Again || (r.error == Error::Ok && r.bytes == 0)) break;
    if (r.error != Error::Ok) return r.error;
    written_ += r.bytes;
  }
  if (written_ == output_.size()) {
    output_.clear();
    written_ = 0;
  } else if (written_ >= kMaxQueued) {
    output_.erase(output_.begin(), output_.begin() + static_cast<ptrdiff_t>(written_));
    written_ = 0;
  }
  Error f = s.flush();
  return f == Error::Again ? Error::Ok : f;
}

void H1Exchange::updateConnInterest() {
  if (!conn_) return;
  uint32_t want = 0;
  if (!done_) {
    bool readable = !(conn_->eof || conn_->unread() >= H1Conn::kMaxUnread || conn_->error != Error::Ok ||
                      (hasResponse_ && !(interest_ & Event::Readable)));
    if (readable) want |= Event::Readable;
    if (queued() > 0) want |= Event::Writable;
  }
  conn_->applyInterest(want);
}

void H1Exchange::fail(Error e, const char* text) {
  if (done_) return;
  done_ = true;
  keepAlive_ = false;
  error_ = (e == Error::Ok || e == Error::Eof) ? Error::Proto : e;
  logDebug("[h1] {}：{}", text, errorName(e));
  updateConnInterest();
}

void H1Exchange::endBody() {
  done_ = true;
  error_ = Error::Ok;
  if (queued() > 0 || (hasBody_ && bodyRemaining_ > 0)) keepAlive_ = false;
  updateConnInterest();
}

H1Exchange::Parse H1Exchange::parseHead() {
  while (true) {
    size_t n = conn_->unread();
    const uint8_t* p = conn_->data();
    std::string_view in(reinterpret_cast<const char*>(p), n);
    size_t end = n >= 4 ? in.find("\r\n\r\n") : std::string_view::npos;
    if (end == std::string_view::npos) {
      if (n >= kMaxHead) {
        fail(Error::Proto, "response headers too large");
        return Parse::Failed;
      }
      if (conn_->eof) {
        fail(Error::Proto, "connection closed before response headers");
        return Parse::Failed;
      }
      return Parse::Wait;
    }
    size_t headLen = end + 4;
    if (headLen > kMaxHead) {
      fail(Error::Proto, "response headers too large");
      return Parse::Failed;
    }
    std::string_view head = in.substr(0, end + 2);  // every line ends with CRLF
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    if (line.size() < 12 || line.substr(0, 6) != "HTTP/1" || line[6] != '.' || line[8] != ' ' ||
        (line.size() > 12 && line[12] != ' ')) {
      fail(Error::Proto, "not an HTTP/1.x response");
      return Parse::Failed;
    }
    if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) {
      fail(Error::Proto, "invalid status code");
      return Parse::Failed;
    }
    char minor = line[7];
    int32_t status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    h1::HeaderList fields;
    bool chunked = false, close = false, keepAliveToken = false;
    std::optional<uint64_t> length;
    size_t at = lineEnd + 2;
    while (at < head.size()) {
      size_t e = head.find("\r\n", at);
      std::string_view l = head.substr(at, e - at);
      at = e + 2;
      size_t colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        fail(Error::Proto, "malformed response header");
        return Parse::Failed;
      }
      std::string name = toLowerAscii(trimBlanks(l.substr(0, colon)));
      std::string_view value = trimBlanks(l.substr(colon + 1));
      if (name == "transfer-encoding") {
        for (auto el : h1::splitList(value))
          if (equalsIgnoreCase(el, "chunked")) chunked = true;
      } else if (name == "content-length") {
        if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), isDigit)) {
          fail(Error::Proto, "invalid Content-Length");
          return Parse::Failed;
        }
        uint64_t v = std::stoull(std::string(value));
        if (length && *length != v) {
          fail(Error::Proto, "duplicate and inconsistent Content-Length");
          return Parse::Failed;
        }
        length = v;
      } else if (name == "connection") {
        for (auto el : h1::splitList(value)) {
          if (equalsIgnoreCase(el, "close")) close = true;
          if (equalsIgnoreCase(el, "keep-alive")) keepAliveToken = true;
        }
      }
      fields.add(std::move(name), std::string(value));
    }
    conn_->consume(headLen);
    if (status == 101) {
      fail(Error::Proto, "server requested protocol upgrade (101)");
      return Parse::Failed;
    }
    if (status >= 100 && status <= 199) continue;  // interim: the final head follows
    status_ = status;
    headers_ = std::move(fields);
    hasResponse_ = true;
    responseNotifyPending_ = true;
    keepAlive_ = minor == '1' ? !close : (keepAliveToken && !close);
    if (isHead_ || status == 204 || status == 304) {
      endBody();
    } else if (chunked) {
      framing_ = Framing::Chunked;
      chunkState_ = 0;
      if (length) keepAlive_ = false;
    } else if (!length) {
      framing_ = Framing::UntilClose;
      keepAlive_ = false;
    } else {
      framing_ = Framing::Length;
      remaining_ = *length;
      if (remaining_ == 0) endBody();
    }
    return Parse::Done;
  }
}

void H1Exchange::onConnEvent(H1Conn&, uint32_t events) {
  auto alive = alive_;
  if (done_) {
    updateConnInterest();
    return;
  }
  bool failed = false;
  if ((events & Event::Writable) || queued() > 0) {
    Error e = sendPending();
    if (e != Error::Ok) {
      fail(e, "request send failed");
      failed = true;
    }
  }
  if (!failed && (events & Event::Readable)) {
    Error e = conn_->fill();
    if (e != Error::Ok) {
      fail(e, "read failed");
      failed = true;
    }
  }
  if (!failed && !hasResponse_ && parseHead() == Parse::Failed) failed = true;
  if (failed) {
    if (interest_ != 0 && ready_) {
      auto cb = ready_;
      cb(interest_);
    }
    return;
  }
  if (responseNotifyPending_) {
    responseNotifyPending_ = false;
    if (onResponse_) {
      auto cb = onResponse_;
      cb();
      if (!*alive) return;
    }
  }
  uint32_t ev = 0;
  if ((interest_ & Event::Readable) && (done_ || (hasResponse_ && (conn_->unread() > 0 || conn_->eof))))
    ev |= Event::Readable;
  if ((interest_ & Event::Writable) && acceptsBody()) ev |= Event::Writable;
  if (ev && ready_) {
    auto cb = ready_;
    cb(ev);
    if (!*alive) return;
  }
  updateConnInterest();
}

IoResult H1Exchange::read(void* buf, size_t len) {
  if (!hasResponse_) return IoResult::fail(done_ ? (error_ == Error::Ok ? Error::Proto : error_) : Error::Again);
  if (done_) return IoResult::fail(error_ == Error::Ok ? Error::Eof : error_);
  if (len == 0) return IoResult::ok(0);
  bool wasFull = conn_->unread() >= H1Conn::kMaxUnread;
  if (conn_->unread() == 0) {
    Error e = conn_->fill();
    if (e != Error::Ok) {
      fail(e, "read failed");
      return IoResult::fail(error_);
    }
  }
  auto* out = static_cast<uint8_t*>(buf);
  size_t copied = 0;
  auto copy = [&](size_t limit) {
    size_t n = std::min({limit, conn_->unread(), len - copied});
    std::memcpy(out + copied, conn_->data(), n);
    conn_->consume(n);
    copied += n;
    return n;
  };
  switch (framing_) {
    case Framing::Length:
      remaining_ -= copy(remaining_);
      if (remaining_ == 0) endBody();
      break;
    case Framing::UntilClose:
      copy(SIZE_MAX);
      break;
    case Framing::Chunked:
      while (!done_ && copied < len) {
        if (chunkState_ == 0 || chunkState_ == 3) {
          size_t eol = findCrLf(conn_->data(), conn_->unread());
          if (eol == std::string_view::npos) {
            if (conn_->unread() > kMaxChunkLine) fail(Error::Proto, "chunked line too long");
            break;
          }
          std::string_view l(reinterpret_cast<const char*>(conn_->data()), eol);
          conn_->consume(eol + 2);
          if (chunkState_ == 0) {
            std::string_view size = trimBlanks(l.substr(0, l.find(';')));
            uint64_t v = 0;
            bool good = !size.empty() && size.size() <= 15;
            for (char c : size) {
              int h = hexValue(c);
              if (h < 0) good = false;
              v = v * 16 + static_cast<uint64_t>(h < 0 ? 0 : h);
            }
            if (!good) {
              fail(Error::Proto, "invalid chunked chunk size");
              break;
            }
            if (v > 0) {
              remaining_ = v;
              chunkState_ = 1;
            } else {
              chunkState_ = 3;
            }
          } else if (l.empty()) {
            endBody();
          }
        } else if (chunkState_ == 1) {
          size_t n = copy(remaining_);
          if (n == 0) break;
          remaining_ -= n;
          if (remaining_ == 0) chunkState_ = 2;
        } else {
          if (conn_->unread() < 2) break;
          if (conn_->data()[0] != '\r' || conn_->data()[1] != '\n') {
            fail(Error::Proto, "chunked chunk missing trailing CRLF");
            break;
          }
          conn_->consume(2);
          chunkState_ = 0;
        }
      }
      break;
  }
  if (wasFull && conn_->unread() < H1Conn::kMaxUnread) updateConnInterest();
  if (copied > 0) return IoResult::ok(copied);
  if (done_) return IoResult::fail(error_ == Error::Ok ? Error::Eof : error_);
  if (conn_->error != Error::Ok) {
    fail(conn_->error, "read failed");
    return IoResult::fail(error_);
  }
  if (!conn_->eof) return IoResult::fail(Error::Again);
  if (framing_ == Framing::UntilClose) {
    endBody();
    return IoResult::fail(Error::Eof);
  }
  fail(Error::Proto, "connection closed before response body was fully received");
  return IoResult::fail(error_);
}

IoResult H1Exchange::write(const void* data, size_t len) {
  if (!hasBody_) return IoResult::fail(Error::Proto);
  if (writeShut_) return IoResult::fail(Error::Closed);
  if (done_) return IoResult::fail(error_ == Error::Ok ? Error::Closed : error_);
  if (len == 0) return IoResult::ok(0);
  if (bodyRemaining_ == 0) return IoResult::fail(Error::Proto);
  if (queued() >= kMaxQueued) {
    Error e = sendPending();
    if (e != Error::Ok) {
      fail(e, "request send failed");
      return IoResult::fail(error_);
    }
    if (queued() >= kMaxQueued) {
      updateConnInterest();
      return IoResult::fail(Error::Again);
    }
  }
  size_t n = std::min<uint64_t>({len, kMaxQueued - queued(), bodyRemaining_});
  auto* p = static_cast<const uint8_t*>(data);
  output_.insert(output_.end(), p, p + n);
  bodyRemaining_ -= n;
  Error e = sendPending();
  if (e != Error::Ok) {
    fail(e, "request send failed");
    return IoResult::fail(error_);
  }
  updateConnInterest();
  return IoResult::ok(n);
}

Error H1Exchange::shutdownWrite() {
  if (!hasBody_ || writeShut_) return Error::Ok;
  writeShut_ = true;
  if (bodyRemaining_ > 0) {
    fail(Error::Proto, "request body shorter than Content-Length");
    return Error::Proto;
  }
  return Error::Ok;
}

Error H1Exchange::flush() {
  if (!conn_) return queued() > 0 ? Error::Again : Error::Ok;
  Error e = sendPending();
  if (e != Error::Ok) {
    fail(e, "request send failed");
    return error_;
  }
  updateConnInterest();
  return queued() > 0 ? Error::Again : Error::Ok;
}

void H1Exchange::setInterest(uint32_t events) {
  uint32_t before = interest_;
  interest_ = events;
  updateConnInterest();
  // An exchange that failed before its owner listened (a pooled connection
  // refusing the head inside request()) has no event left to report it.
  if (done_ && error_ != Error::Ok && (events & ~before)) {
    std::weak_ptr<bool> alive = alive_;
    client_->loop_.post([this, alive] {
      auto a = alive.lock();
      if (!a || !*a || !interest_ || !ready_) return;
      auto cb = ready_;
      cb(interest_);
    });
    return;
  }
  bool addsReadable = (events & Event::Readable) && !(before & Event::Readable);
  if (addsReadable && hasResponse_ && (done_ || (conn_ && (conn_->unread() > 0 || conn_->eof)))) {
    std::weak_ptr<bool> alive = alive_;
    client_->loop_.post([this, alive] {
      auto a = alive.lock();
      if (!a || !*a || !(interest_ & Event::Readable) || !ready_) return;
      auto cb = ready_;
      cb(Event::Readable);
    });
  }
}

}  // namespace quor
