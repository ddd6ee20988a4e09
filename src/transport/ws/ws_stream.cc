#include "transport/ws/ws_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/random.h"
#include "core/url_util.h"
#include "transport/ws/ws_frame.h"

namespace quor {
namespace {

constexpr size_t kReadChunk = 16384;
// A read for a large buffer takes up to this much from the inner stream at
// once, so the frames of several TLS records go out in one write.
constexpr size_t kMaxReadChunk = 65536;

// Masking keys are drawn often (one per frame), so secure random bytes are
// taken in batches per thread.
ws::MaskKey nextMaskKey() {
  thread_local std::array<uint8_t, 1024> pool;
  thread_local size_t used = pool.size();
  if (used + 4 > pool.size()) {
    fillRandom(pool);
    used = 0;
  }
  ws::MaskKey k;
  std::memcpy(k.data(), pool.data() + used, 4);
  used += 4;
  return k;
}

std::string_view trimHeaderPart(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool containsIgnoreCase(std::string_view hay, std::string_view needle) {
  return toLowerAscii(hay).find(needle) != std::string::npos;
}

}  // namespace

WsStream::WsStream(StreamPtr inner, WsConfig config) : inner_(std::move(inner)), config_(std::move(config)) {
  std::array<uint8_t, 16> nonce;
  fillRandom(nonce);
  key_ = base64Encode(std::span<const uint8_t>(nonce.data(), nonce.size()));
  std::string& path = config_.path;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + config_.host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (auto& [name, value] : config_.headers) {
    if (name.empty() || equalsIgnoreCase(name, "host") || equalsIgnoreCase(name, "upgrade") ||
        equalsIgnoreCase(name, "connection") || equalsIgnoreCase(name, "sec-websocket-key") ||
        equalsIgnoreCase(name, "sec-websocket-version"))
      continue;
    req += name + ": " + value + "\r\n";
  }
  req += "\r\n";
  output_.assign(req.begin(), req.end());
}

Error WsStream::handshakeStep() {
  if (state_ == State::Open) return Error::Ok;
  if (state_ == State::Closed || !inner_) return Error::Closed;
  if (state_ == State::SendingRequest) {
    Error e = flushOutput();
    if (e != Error::Ok) return e;
    state_ = State::AwaitingResponse;
  }
  while (true) {
    Error result = Error::Ok;
    Step s = processResponse(result);
    if (s == Step::Done) return Error::Ok;
    if (s == Step::Failed) {
      fail();
      return result;
    }
    compactInput();
    size_t old = input_.size();
    input_.resize(old + kReadChunk);
    IoResult r = inner_->read(input_.data() + old, kReadChunk);
    input_.resize(old + (r.error == Error::Ok ? static_cast<size_t>(r.bytes) : 0));
    if (r.error == Error::Again) return Error::Again;
    if (r.error == Error::Eof) {
      fail();
      return Error::Proto;
    }
    if (r.error != Error::Ok) {
      fail();
      return r.error;
    }
  }
}

WsStream::Step WsStream::processResponse(Error& result) {
  result = Error::Proto;
  std::string_view in(reinterpret_cast<const char*>(input_.data()) + inputPos_, unread());
  if (in.size() < 4) return Step::NeedMore;
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (in.size() <= kMaxResponseHead) return Step::NeedMore;
    logWarn("[ws] response header exceeds {} bytes without ending, treating as protocol error", kMaxResponseHead);
    return Step::Failed;
  }
  std::string_view head = in.substr(0, end);
  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  std::string_view quoted = statusLine.substr(0, 64);
  if (statusLine.substr(0, 7) != "HTTP/1.") {
    logWarn("[ws] response is not HTTP: '{}'", quoted);
    return Step::Failed;
  }
  size_t sp = statusLine.find(' ');
  std::string_view code = sp == std::string_view::npos ? std::string_view() : statusLine.substr(sp + 1);
  while (!code.empty() && (code.front() == ' ' || code.front() == '\t')) code.remove_prefix(1);
  if (code.substr(0, 3) != "101") {
    logWarn("[ws] handshake rejected: '{}' (path='{}' host='{}')", quoted, redactPath(config_.path), config_.host);
    return Step::Failed;
  }
  bool upgradeOk = false, connectionOk = false;
  std::string accept;
  bool haveAccept = false;
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    pos = next == std::string_view::npos ? head.size() : next + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimHeaderPart(line.substr(0, colon));
    std::string_view value = trimHeaderPart(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "upgrade")) {
      upgradeOk = equalsIgnoreCase(value, "websocket");
    } else if (equalsIgnoreCase(name, "connection")) {
      connectionOk = containsIgnoreCase(value, "upgrade");
    } else if (equalsIgnoreCase(name, "sec-websocket-accept")) {
      accept = std::string(value);
      haveAccept = true;
    }
  }
  if (!upgradeOk || !connectionOk) {
    logWarn("[ws] 101 but Upgrade/Connection headers are wrong (upgrade={} connection={})", upgradeOk, connectionOk);
    return Step::Failed;
  }
  if (!haveAccept || accept != ws::acceptKey(key_)) {
    logWarn("[ws] Sec-WebSocket-Accept validation failed");
    return Step::Failed;
  }
  inputPos_ += end + 4;
  state_ = State::Open;
  logDebug("[ws] handshake complete path='{}' host='{}'", redactPath(config_.path), config_.host);
  result = Error::Ok;
  return Step::Done;
}

void WsStream::compactInput() {
  if (inputPos_ == 0) return;
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputPos_));
  inputPos_ = 0;
}

bool WsStream::queueFrame(uint8_t opcode, const uint8_t* data, size_t len) {
  if (outputPos_ == output_.size()) {
    output_.clear();
    outputPos_ = 0;
  }
  if (output_.size() - outputPos_ + len + ws::kMaxHeaderSize > kMaxQueued) {
    logWarn("[ws] over {} bytes wait for a server that does not read them, closing", kMaxQueued);
    fail();
    return false;
  }
  ws::MaskKey key = nextMaskKey();
  uint8_t header[ws::kMaxHeaderSize];
  size_t hl = ws::writeHeader(opcode, len, true, key, header);
  output_.insert(output_.end(), header, header + hl);
  size_t start = output_.size();
  output_.insert(output_.end(), data, data + len);
  ws::applyMask(std::span<uint8_t>(output_.data() + start, len), key, 0);
  return true;
}

Error WsStream::flushOutput() {
  if (!inner_) return Error::Closed;
  while (true) {
    while (outputPos_ < output_.size()) {
      IoResult w = inner_->write(output_.data() + outputPos_, output_.size() - outputPos_);
      if (w.error == Error::Again || (w.error == Error::Ok && w.bytes == 0)) return Error::Again;
      if (w.error != Error::Ok) {
        fail();
        return w.error;
      }
      outputPos_ += static_cast<size_t>(w.bytes);
    }
    output_.clear();
    outputPos_ = 0;
    pingsUnread_ = 0;  // the server takes what we send
    // The pong waits for an empty output, so at most one is ever queued.
    if (!pongPending_ || closeSent_) break;
    pongPending_ = false;
    if (!queueFrame(ws::Pong, pongPayload_.data(), pongPayload_.size())) return Error::Closed;
  }
  pongPending_ = false;
  return Error::Ok;
}

WsStream::Control WsStream::handleControl() {
  inControl_ = false;
  switch (controlOpcode_) {
    case ws::Close:
      if (!closeSent_) {
        closeSent_ = true;
        if (queueFrame(ws::Close, controlPayload_.data(), controlPayload_.size())) flushOutput();
      }
      state_ = State::Closed;
      return Control::Closed;
    case ws::Ping:
      // Only the latest ping is answered (RFC 6455, 5.5.3); it goes out
      // before the next read from the server, not once per ping.
      if (outputPos_ < output_.size() && ++pingsUnread_ > kMaxPingsUnread) {
        logWarn("[ws] the server sent {} pings without reading our answer, closing", pingsUnread_ - 1);
        fail();
        return Control::Failed;
      }
      if (++pingsInRow_ > kMaxPingsInRow) {
        logWarn("[ws] the server sent {} pings in a row, closing (a ping flood)", pingsInRow_ - 1);
        fail();
        return Control::Failed;
      }
      pongPayload_ = controlPayload_;
      pongPending_ = true;
      return Control::Handled;
    default:
      return Control::Handled;  // pong
  }
}

const char* WsStream::startDataFrame(const ws::FrameHeader& h) {
  if (h.opcode == ws::Continuation) {
    if (!messageOpen_) return "continuation frame with no message open";
  } else {
    if (messageOpen_) return "new data frame inside an unfinished fragmented message";
    messageText_ = h.opcode == ws::Text;
    utf8Need_ = 0;
    utf8Lo_ = 0x80;
    utf8Hi_ = 0xBF;
  }
  messageOpen_ = !h.fin;
  frameFin_ = h.fin;
  dataRemaining_ = h.payloadLength;
  return nullptr;
}

bool WsStream::checkText(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (utf8Need_) {
      if (c < utf8Lo_ || c > utf8Hi_) return false;
      --utf8Need_;
      utf8Lo_ = 0x80;
      utf8Hi_ = 0xBF;
    } else if (c >= 0x80) {
      if (c >= 0xC2 && c <= 0xDF) {
        utf8Need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        utf8Need_ = 2;
        if (c == 0xE0) utf8Lo_ = 0xA0;   // overlong
        if (c == 0xED) utf8Hi_ = 0x9F;   // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        utf8Need_ = 3;
        if (c == 0xF0) utf8Lo_ = 0x90;   // overlong
        if (c == 0xF4) utf8Hi_ = 0x8F;   // above U+10FFFF
      } else {
        return false;
      }
    }
  }
  return true;
}

IoResult WsStream::protocolClose(uint16_t code, std::string_view why) {
  logWarn("[ws] {}, closing with code {}", why, code);
  if (!closeSent_) {
    closeSent_ = true;
    const uint8_t payload[2] = {uint8_t(code >> 8), uint8_t(code)};
    if (queueFrame(ws::Close, payload, sizeof payload)) flushOutput();
  }
  fail();
  return IoResult::fail(Error::Proto);
}

// Data already received in later frames joins this read, up to the buffer:
// servers that send many small frames would otherwise cost a write each.
IoResult WsStream::read(void* buf, size_t len) {
  if (heldError_ != Error::Ok) {
    Error e = heldError_;
    heldError_ = Error::Ok;
    return IoResult::fail(e);
  }
  auto* out = static_cast<uint8_t*>(buf);
  IoResult r = readFrameData(out, len);
  size_t total = r.isOk() ? static_cast<size_t>(r.bytes) : 0;
  // More comes from the inner stream while its last read filled what was
  // asked: it may hold more already.
  while (r.isOk() && total < len && (dataBuffered() || (innerFull_ && !innerEof_))) {
    r = readFrameData(out + total, len - total);
    if (r.isOk()) total += static_cast<size_t>(r.bytes);
  }
  // A later frame that ended the stream keeps its cause for the next read.
  if (total > 0 && !r.isOk() && r.error != Error::Again) heldError_ = r.error;
  return total > 0 ? IoResult::ok(total) : r;
}

// Payload bytes of the current frame, or a whole data frame header and some
// of its payload, are here: reading them touches no control frame.
bool WsStream::dataBuffered() const {
  if (dataRemaining_ > 0) return unread() > 0;
  if (inControl_ || unread() == 0) return false;
  ws::FrameHeader h;
  size_t hl = 0;
  auto r = ws::parseHeader(std::span<const uint8_t>(input_.data() + inputPos_, unread()), kMaxPayload,
                           ws::MaskRule::Client, h, hl);
  return r == ws::ParseResult::Parsed && h.opcode < 8 && h.payloadLength > 0 && hl < unread();
}

IoResult WsStream::readFrameData(void* buf, size_t len) {
  Error e = handshakeStep();
  if (e != Error::Ok) return IoResult::fail(e);
  if (len == 0) return IoResult::ok(0);
  auto* out = static_cast<uint8_t*>(buf);
  while (true) {
    if (dataRemaining_ > 0 && unread() > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>({dataRemaining_, unread(), len}));
      const uint8_t* src = input_.data() + inputPos_;
      if (messageText_ && (!checkText(src, n) || (n == dataRemaining_ && frameFin_ && utf8Need_ != 0)))
        return protocolClose(1007, "invalid UTF-8 in a text message");
      std::memcpy(out, src, n);
      inputPos_ += n;
      dataRemaining_ -= n;
      pingsInRow_ = 0;
      if (pongPending_) flushOutput();
      return IoResult::ok(n);
    }
    if (inControl_ && unread() > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(unread(), controlRemaining_));
      controlPayload_.insert(controlPayload_.end(), input_.begin() + static_cast<std::ptrdiff_t>(inputPos_),
                             input_.begin() + static_cast<std::ptrdiff_t>(inputPos_ + n));
      inputPos_ += n;
      controlRemaining_ -= n;
      if (controlRemaining_ == 0) {
        Control c = handleControl();
        if (c == Control::Closed) return IoResult::fail(Error::Eof);
        if (c == Control::Failed) return IoResult::fail(Error::Proto);
      }
      continue;
    }
    if (dataRemaining_ == 0 && !inControl_ && unread() > 0) {
      ws::FrameHeader h;
      size_t hl = 0;
      auto r = ws::parseHeader(std::span<const uint8_t>(input_.data() + inputPos_, unread()), kMaxPayload,
                               ws::MaskRule::Client, h, hl);
      if (r == ws::ParseResult::Invalid) {
        logWarn("[ws] received invalid frame (mask direction/reserved bits/opcode/oversized), closing");
        fail();
        return IoResult::fail(Error::Proto);
      }
      if (r == ws::ParseResult::Parsed) {
        inputPos_ += hl;
        if (h.opcode >= 8) {
          inControl_ = true;
          controlPayload_.clear();
          controlOpcode_ = h.opcode;
          controlRemaining_ = h.payloadLength;
          if (controlRemaining_ == 0) {
            Control c = handleControl();
            if (c == Control::Closed) return IoResult::fail(Error::Eof);
            if (c == Control::Failed) return IoResult::fail(Error::Proto);
          }
        } else {
          if (const char* why = startDataFrame(h)) return protocolClose(1002, why);
          if (dataRemaining_ == 0 && frameFin_ && messageText_ && utf8Need_ != 0)
            return protocolClose(1007, "invalid UTF-8 in a text message");
        }
        continue;
      }
    }
    // More input is needed.
    if (pongPending_) flushOutput();
    if (state_ == State::Closed) return IoResult::fail(Error::Closed);
    if (innerEof_) {
      std::string tag = config_.name.empty() ? std::string("[ws]") : "[ws '" + config_.name + "']";
      if (dataRemaining_ > 0 || inControl_ || unread() > 0) {
        // The rest of the frame is lost: a failure, so the cut is passed on
        // as one, never as a whole transfer.
        if (dataRemaining_ > 0)
          logWarn("{} the connection ended inside a WebSocket frame: {} of its payload bytes missing, the data is "
                  "cut short", tag, dataRemaining_);
        else
          logWarn("{} the connection ended inside a WebSocket frame{}, the data is cut short", tag,
                  inControl_ ? " (a control frame)" : " header");
        fail();
        return IoResult::fail(Error::Proto);
      }
      // A server ends a stream with a close frame; one that dies ends
      // without it, and the data may stop anywhere.
      logWarn("{} the server ended the connection without a WebSocket close frame: the data may be cut short", tag);
      fail();
      return IoResult::fail(Error::Proto);
    }
    compactInput();
    size_t old = input_.size();
    const size_t want = std::clamp(len, kReadChunk, kMaxReadChunk);
    input_.resize(old + want);
    IoResult r = inner_->read(input_.data() + old, want);
    input_.resize(old + (r.error == Error::Ok ? static_cast<size_t>(r.bytes) : 0));
    innerFull_ = r.error == Error::Ok && r.bytes == want;
    if (r.error == Error::Eof) {
      innerEof_ = true;
      continue;
    }
    if (r.error == Error::Again) pingsInRow_ = 0;  // a pause
    if (r.error != Error::Ok) return IoResult::fail(r.error);
  }
}

IoResult WsStream::write(const void* data, size_t len) {
  Error e = handshakeStep();
  if (e != Error::Ok) return IoResult::fail(e);
  if (len == 0) return IoResult::ok(0);
  if (outputPos_ < output_.size()) {
    e = flushOutput();
    if (e != Error::Ok) return IoResult::fail(e);
  }
  size_t n = std::min(len, kMaxWriteFrame);
  if (!queueFrame(ws::Binary, static_cast<const uint8_t*>(data), n)) return IoResult::fail(Error::Closed);
  e = flushOutput();
  if (e != Error::Ok && e != Error::Again) return IoResult::fail(e);
  return IoResult::ok(n);
}

// The Close frame is the end of sending. The inner stream's sending side
// stays open: the server answers with a Close of its own and then closes
// the connection, which the client waits for. Shutting it down right after
// the frame raced that close, and a closing handshake done in between made
// the half-close fail with Closed.
Error WsStream::shutdownWrite() {
  if (!inner_) return Error::Closed;
  if (state_ == State::Open && !closeSent_) {
    closeSent_ = true;
    if (!queueFrame(ws::Close, nullptr, 0)) return inner_->shutdownWrite();
  }
  Error e = flushOutput();
  return e == Error::Again ? Error::Ok : e;
}

Error WsStream::flush() {
  if (state_ == State::SendingRequest || state_ == State::AwaitingResponse) return handshakeStep();
  Error e = flushOutput();
  if (e != Error::Ok || !inner_) return e;
  // A layer below (TLS) may hold output of its own.
  return inner_->flush();
}

uint32_t WsStream::pending() const {
  uint32_t bits = heldError_ != Error::Ok ? uint32_t(Event::Readable) : 0u;
  // Readable only when a read can make progress without the inner stream:
  // a partial frame header waiting for more bytes is not.
  if (unread() > 0) {
    if (dataRemaining_ > 0 || (inControl_ && unread() >= controlRemaining_)) {
      bits |= Event::Readable;
    } else if (!inControl_) {
      ws::FrameHeader h;
      size_t hl = 0;
      if (ws::parseHeader(std::span<const uint8_t>(input_.data() + inputPos_, unread()), kMaxPayload,
                          ws::MaskRule::Client, h, hl) != ws::ParseResult::Partial)
        bits |= Event::Readable;
    }
  }
  if (outputPos_ < output_.size()) bits |= Event::Writable;
  if (inner_) bits |= inner_->pending();
  return bits;
}

void WsStream::setInterest(uint32_t events) {
  if (inner_) inner_->setInterest(events | pending());
}

}  // namespace quor
