// The policy that reaches targets through an upstream HTTP proxy with the
// HTTP/1.1 CONNECT method ("http" and "https": the difference is only the
// dialer it is given). No UDP.
#pragma once

#include <string>

#include "core/answer_deadline_stream.h"
#include "outbound/outbound.h"
#include "proxy/httpconnect/http_connect_codec.h"
#include "proxy/stream_handshake.h"

namespace quor {

class HttpProxyOutbound final : public Outbound {
 public:
  static constexpr uint32_t kHandshakeTimeoutMs = kServerAnswerDeadlineMs;

  HttpProxyOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, HttpProxyOptions options, std::string name);

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }

 private:
  void onDialed(Result<StreamPtr> r, const Endpoint& target, Completion done);

  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  HttpProxyOptions options_;
  std::string name_;
  HandshakeTable handshakes_;
};

}  // namespace quor
