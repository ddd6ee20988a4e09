// The client side of one HTTP/1.1 CONNECT exchange: writes the request once,
// then reads the response head one byte at a time so that nothing after it
// is taken from the stream.
#pragma once

#include <cstdint>
#include <string>

#include "core/stream.h"
#include "proxy/httpconnect/http_connect_codec.h"
#include "proxy/stream_handshake.h"

namespace quor {

class HttpConnectHandshake final : public StreamHandshake {
 public:
  static constexpr size_t kMaxHead = 8192;

  HttpConnectHandshake(Stream& stream, const Endpoint& target, const HttpProxyOptions& options);

  Error step() override;
  uint32_t interest() const override;

  const std::string& request() const { return request_; }
  int32_t status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  Stream& stream_;
  std::string request_;
  uint64_t written_ = 0;
  std::string head_;
  int32_t status_ = 0;
  std::string message_;
  bool sent_ = false;
};

}  // namespace quor
