#include "proxy/vless/vless_stream.h"

#include "core/log.h"
#include "core/log_throttle.h"

namespace quor {

namespace {

// One line per proxy and half minute: a wrong UUID fails every connection.
bool vlessWarnAllowed(const std::string& name, uint64_t& held) {
  static LogThrottle throttle(30000);
  return throttle.allow(name, held);
}

std::string vlessTag(const std::string& name) { return name.empty() ? "[vless]" : "[vless] '" + name + "'"; }

std::string heldText(uint64_t held) { return held ? fmt::format(" ({} more since)", held) : std::string(); }

}  // namespace

IoResult VlessStream::headerFailed(const IoResult& r) {
  uint64_t held = 0;
  // After our own end (a client that left at once) the server may close
  // without a word, and a server whose target closed before answering sends
  // no header either (as does one that refused the UUID): an end like any
  // other, nothing to warn about.
  if (shutDown_ || !headerSent() || (r.error == Error::Eof && state_ == 0)) {
    logDebug("{} connection ended before the server's response header: {}", vlessTag(name_), errorName(r.error));
  } else if (vlessWarnAllowed(name_, held)) {
    if (r.error == Error::Eof)
      logWarn("{} server closed the connection inside its response header{}", vlessTag(name_), heldText(held));
    else
      logWarn("{} connection failed before the server's response header: {}{}", vlessTag(name_),
              errorName(r.error), heldText(held));
  }
  state_ = 4;
  failed_ = r.error;
  return IoResult::fail(r.error);
}

IoResult VlessStream::read(void* buf, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (len == 0) return IoResult::ok(0);
  if (state_ == 4) return IoResult::fail(failed_);
  while (state_ != 3) {
    uint8_t b;
    IoResult r = inner_->read(&b, 1);
    if (r.error == Error::Again) return r;
    if (r.error != Error::Ok) return headerFailed(r);
    if (r.bytes == 0) return IoResult::fail(Error::Again);
    switch (state_) {
      case 0:
        if (b != 0) {
          uint64_t held = 0;
          if (vlessWarnAllowed(name_, held))
            logWarn("{} server answered with version {} instead of 0: not a VLESS server, or the wrong transport{}",
                    vlessTag(name_), b, heldText(held));
          state_ = 4;
          failed_ = Error::Proto;
          return IoResult::fail(Error::Proto);
        }
        state_ = 1;
        break;
      case 1:
        addonsLeft_ = b;
        state_ = b ? 2 : 3;
        break;
      default:
        if (--addonsLeft_ == 0) state_ = 3;
        break;
    }
  }
  return inner_->read(buf, len);
}

std::unique_ptr<VlessStream> makeVlessStream(StreamPtr inner, const VlessUuid& uuid, const Endpoint& target,
                                             std::string_view flow, uint8_t command) {
  std::vector<uint8_t> header;
  if (!buildVlessRequest(uuid, target, flow, command, header)) return nullptr;
  return std::make_unique<VlessStream>(std::move(inner), std::move(header));
}

}  // namespace quor
