#include "proxy/httpconnect/http_connect_handshake.h"

#include <cstdlib>

namespace quor {

namespace {

int32_t statusAt9(const std::string& head) {
  size_t i = 9;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
  bool neg = false;
  if (i < head.size() && (head[i] == '+' || head[i] == '-')) neg = head[i++] == '-';
  int64_t v = 0;
  while (i < head.size() && head[i] >= '0' && head[i] <= '9' && v < 100000) v = v * 10 + (head[i++] - '0');
  return static_cast<int32_t>(neg ? -v : v);
}

}  // namespace

HttpConnectHandshake::HttpConnectHandshake(Stream& stream, const Endpoint& target, const HttpProxyOptions& options)
    : stream_(stream) {
  request_ = "CONNECT " + httpAuthority(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : buildProxyHeaders(target, options, true))
    request_.append(name).append(": ").append(value).append("\r\n");
  request_ += "\r\n";
}

uint32_t HttpConnectHandshake::interest() const {
  return (sent_ ? Event::Readable : Event::Writable) | stream_.pending();
}

Error HttpConnectHandshake::step() {
  while (!sent_) {
    if (written_ < request_.size()) {
      IoResult w = stream_.write(request_.data() + written_, request_.size() - written_);
      if (w.error != Error::Ok) return w.error;
      written_ += w.bytes;
      continue;
    }
    if (Error f = stream_.flush(); f != Error::Ok) return f;
    sent_ = true;
  }
  while (true) {
    char c;
    IoResult r = stream_.read(&c, 1);
    if (r.error == Error::Again) return Error::Again;
    if (r.error != Error::Ok || r.bytes == 0) {
      message_ = "proxy closed the connection during CONNECT";
      return (r.error == Error::Ok || r.error == Error::Eof) ? Error::Eof : r.error;
    }
    head_.push_back(c);
    if (head_.size() > kMaxHead) {
      message_ = "proxy response header too large";
      return Error::Proto;
    }
    if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
      if (head_.size() < 12 || head_.compare(0, 7, "HTTP/1.") != 0) {
        message_ = "proxy response is not HTTP";
        return Error::Proto;
      }
      status_ = statusAt9(head_);
      return connectStatusError(status_, message_);
    }
  }
}

}  // namespace quor
