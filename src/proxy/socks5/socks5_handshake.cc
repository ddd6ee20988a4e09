#include "proxy/socks5/socks5_handshake.h"

#include "core/dial_failure.h"
#include "core/log.h"
#include "core/socks_addr.h"

namespace quor {

namespace {

// The words the dispatcher's failure line carries.
Error socks5Refused(Error e, std::string_view why) {
  setDialFailureReason(e, why);
  return e;
}

const char* socks5ReplyText(uint8_t rep) {
  switch (rep) {
    case 0x01: return "general failure";
    case 0x02: return "not allowed by the server's rules";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown reply";
  }
}

}  // namespace

Error socks5ReplyError(uint8_t rep) {
  switch (rep) {
    case 0x01:
    case 0x03:
    case 0x04:
    case 0x05: return Error::Io;
    case 0x02: return Error::Rejected;
    case 0x06: return Error::Timeout;
    default: return Error::Proto;
  }
}

Socks5Handshake::Socks5Handshake(Stream& stream, Endpoint target, uint8_t command, Credentials credentials)
    : stream_(stream), target_(std::move(target)), command_(command), credentials_(std::move(credentials)) {}

uint32_t Socks5Handshake::interest() const {
  return (sent_ < out_.size() ? Event::Writable : Event::Readable) | stream_.pending();
}

// Flushes first: a message is counted as sent once written, and the state
// advances only after a flush reports Ok, so nothing is written twice.
Error Socks5Handshake::flushOut() {
  Error f = stream_.flush();
  if (f != Error::Ok && f != Error::Again) return f;
  while (sent_ < out_.size()) {
    IoResult w = stream_.write(out_.data() + sent_, out_.size() - sent_);
    if (w.error != Error::Ok) return w.error;
    sent_ += w.bytes;
  }
  if (f == Error::Again) return Error::Again;
  out_.clear();
  sent_ = 0;
  return Error::Ok;
}

Error Socks5Handshake::readExact(size_t n) {
  while (in_.size() < n) {
    uint8_t buf[300];
    size_t want = std::min(n - in_.size(), sizeof buf);
    IoResult r = stream_.read(buf, want);
    if (r.error == Error::Ok && r.bytes > 0) {
      in_.insert(in_.end(), buf, buf + r.bytes);
      continue;
    }
    if (r.error == Error::Again) return Error::Again;
    if (r.error == Error::Ok || r.error == Error::Eof) return Error::Eof;
    return r.error;
  }
  return Error::Ok;
}

Error Socks5Handshake::step() {
  if (!credentials_.fitsRfc1929()) return Error::Config;
  while (true) {
    switch (state_) {
      case State::Greeting: {
        if (out_.empty() && sent_ == 0) {
          if (credentials_.empty()) {
            out_ = {0x05, 0x01, 0x00};
          } else {
            out_ = {0x05, 0x02, 0x00, 0x02};
          }
        }
        if (Error e = flushOut(); e != Error::Ok) return e;
        state_ = State::MethodReply;
        break;
      }
      case State::MethodReply: {
        if (Error e = readExact(2); e != Error::Ok) return e;
        const uint8_t ver = in_[0], method = in_[1];
        in_.clear();
        if (ver != 5) {
          logDebug("[socks5] method reply version is 0x{:02x}, not 5 — peer is likely not SOCKS5", ver);
          return socks5Refused(Error::Proto, fmt::format("not a SOCKS5 server (reply version 0x{:02x})", ver));
        }
        if (method == 0x00) {
          state_ = State::Request;
        } else if (method == 0x02) {
          if (credentials_.empty()) {
            logDebug("[socks5] server requires username/password auth, but none configured for this outbound");
            return socks5Refused(Error::Proto, "the server wants a username and password");
          }
          state_ = State::AuthRequest;
        } else {
          logDebug("[socks5] server selected unsupported auth method 0x{:02x}", method);
          return socks5Refused(Error::Proto, fmt::format("unsupported authentication method 0x{:02x}", method));
        }
        break;
      }
      case State::AuthRequest: {
        if (out_.empty() && sent_ == 0) {
          out_.push_back(0x01);
          out_.push_back(static_cast<uint8_t>(credentials_.username.size()));
          out_.insert(out_.end(), credentials_.username.begin(), credentials_.username.end());
          out_.push_back(static_cast<uint8_t>(credentials_.password.size()));
          out_.insert(out_.end(), credentials_.password.begin(), credentials_.password.end());
        }
        if (Error e = flushOut(); e != Error::Ok) return e;
        state_ = State::AuthReply;
        break;
      }
      case State::AuthReply: {
        if (Error e = readExact(2); e != Error::Ok) return e;
        const uint8_t status = in_[1];
        in_.clear();
        if (status != 0) {
          logDebug("[socks5] username/password rejected by upstream (status=0x{:02x})", status);
          return socks5Refused(Error::Proto, "username/password rejected");
        }
        state_ = State::Request;
        break;
      }
      case State::Request: {
        if (out_.empty() && sent_ == 0) {
          if (!isCarriableTarget(target_)) return Error::Proto;
          out_ = {0x05, command_, 0x00};
          writeSocksAddr(out_, target_);
        }
        if (Error e = flushOut(); e != Error::Ok) return e;
        need_ = 4;
        in_.clear();
        state_ = State::Reply;
        break;
      }
      case State::Reply: {
        if (Error e = readExact(need_); e != Error::Ok) return e;
        if (need_ == 4) {
          if (in_[0] != 5) return Error::Proto;
          const uint8_t rep = in_[1];
          if (rep != 0) {
            Error err = socks5ReplyError(rep);
            logDebug("[socks5] upstream rejected request to {}: REP=0x{:02x} -> {}", target_.toString(), rep,
                     errorName(err));
            return socks5Refused(err, fmt::format("SOCKS5 reply {} ({})", rep, socks5ReplyText(rep)));
          }
          switch (in_[3]) {
            case 1: need_ = 10; break;
            case 4: need_ = 22; break;
            case 3: need_ = 5; break;
            default: return Error::Proto;
          }
        } else if (need_ == 5) {
          need_ = size_t(in_[4]) + 7;
        } else {
          Endpoint b;
          int64_t n = readSocksAddr(std::span<const uint8_t>(in_).subspan(3), b);
          if (n <= 0) return Error::Proto;
          bound_ = std::move(b);
          in_.clear();
          state_ = State::Done;
          return Error::Ok;
        }
        break;
      }
      case State::Done:
        return Error::Ok;
    }
  }
}

}  // namespace quor
