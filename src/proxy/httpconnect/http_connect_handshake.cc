#include "proxy/httpconnect/http_connect_handshake.h"

#include "transport/http/h1_message.h"

namespace quor {

HttpConnectHandshake::HttpConnectHandshake(Stream& stream, const Endpoint& target, const HttpProxyOptions& options)
    : stream_(stream) {
  request_ = "CONNECT " + httpAuthority(target) + " HTTP/1.1\r\n";
  h1::writeHeaderBlock(request_, buildProxyHeaders(target, options, true));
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
      h1::Response response;
      if (head_.size() < 12 || head_.compare(0, 7, "HTTP/1.") != 0 ||
          h1::parseResponseHead(head_, response) != h1::ParseStatus::Complete) {
        message_ = "proxy response is not HTTP";
        return Error::Proto;
      }
      status_ = response.status;
      return connectStatusError(status_, message_);
    }
  }
}

}  // namespace quor
