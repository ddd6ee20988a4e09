// The HTTP proxy side of the mixed listener.
#include "core/log.h"
#include "dispatch/conn_log.h"
#include "inbound/http_proxy_request.h"
#include "inbound/mixed.h"

namespace quor {

int Mixed::progressHttp(Socket key, Conn& c) {
  Endpoint target;
  uint64_t headLen = 0;
  HttpParseResult r = parseConnectRequest(c.buffer, target, headLen);
  // A head over the limit waits for the caller, which says why it closes.
  if (r == HttpParseResult::NeedMore || r == HttpParseResult::TooLarge) return 0;
  if (r == HttpParseResult::Malformed) return -1;
  if (r == HttpParseResult::BadTarget) {
    writeAll(*c.stream, kHttpBadRequestReply);
    return -1;
  }

  auto authOk = [&](std::span<const uint8_t> head) {
    if (!authRequired()) return true;
    bool present = false;
    if (checkProxyAuthorization(head, username, password, &present)) return true;
    if (present) logWarn("http inbound '{}': authentication failed from {}", name_, peerTextOf(*c.stream));
    else logDebug("http inbound '{}': no Proxy-Authorization from {}, sent 407", name_, peerTextOf(*c.stream));
    writeAll(*c.stream, proxyAuthRequiredReply());
    return false;
  };

  if (r == HttpParseResult::Connect) {
    if (!authOk(std::span<const uint8_t>(c.buffer.data(), headLen))) return -1;
    loop_.unwatch(key);
    StreamPtr s = std::move(c.stream);
    logDebug("http CONNECT {} via '{}'", target.toString(), name_);
    std::vector<uint8_t> preface(c.buffer.begin() + static_cast<long>(headLen), c.buffer.end());
    setInboundProtocol("HTTP CONNECT");
    handler_(target, std::move(s), name_, [](Error e, Stream& st) { writeAll(st, connectReplyFor(e)); },
             std::move(preface));
    return 1;
  }

  ForwardRequest fwd;
  HttpParseResult p = parseForwardRequest(c.buffer, fwd);
  if (p == HttpParseResult::NeedMore) return 0;
  if (p != HttpParseResult::Plain) {
    writeAll(*c.stream, kHttpBadRequestReply);
    return -1;
  }
  if (!authOk(std::span<const uint8_t>(c.buffer.data(), fwd.headLength))) return -1;
  loop_.unwatch(key);
  StreamPtr s = std::move(c.stream);
  logDebug("http {} via '{}'", fwd.target.toString(), name_);
  std::vector<uint8_t> preface = std::move(fwd.head);
  preface.insert(preface.end(), c.buffer.begin() + static_cast<long>(fwd.headLength), c.buffer.end());
  setInboundProtocol("HTTP");
  handler_(fwd.target, std::move(s), name_, {}, std::move(preface));
  return 1;
}

}  // namespace quor
