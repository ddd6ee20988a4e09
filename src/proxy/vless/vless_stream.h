// One VLESS connection: the request header goes ahead of the first payload,
// and the server's response header (version, addons) is taken off the front
// of what is read, one byte at a time so nothing past it is consumed.
#pragma once

#include <string>
#include <string_view>

#include "core/endpoint.h"
#include "proxy/prefixed_stream.h"
#include "proxy/vless/vless_codec.h"

namespace quor {

class VlessStream final : public PrefixedStream {
 public:
  // The header must be one buildVlessRequest accepted.
  VlessStream(StreamPtr inner, std::vector<uint8_t> header) : PrefixedStream(std::move(inner), std::move(header)) {}

  IoResult read(void* buf, size_t len) override;
  Error shutdownWrite() override {
    shutDown_ = true;
    return PrefixedStream::shutdownWrite();
  }
  // The proxy's name for the lines that say why the server's answer failed.
  void setName(std::string name) { name_ = std::move(name); }

 private:
  // The server's answer ended or failed before its header was whole: the
  // inner result, said at warn (once in a while per proxy) when it is odd.
  IoResult headerFailed(const IoResult& r);

  int state_ = 0;  // 0 version, 1 addons length, 2 addons, 3 payload, 4 failed
  Error failed_ = Error::Ok;  // what every read answers in state 4
  uint32_t addonsLeft_ = 0;
  std::string name_;
  bool shutDown_ = false;
};

// The stream over `inner` for `target`, or null when the target cannot be
// encoded (a name over 255 bytes, no address).
std::unique_ptr<VlessStream> makeVlessStream(StreamPtr inner, const VlessUuid& uuid, const Endpoint& target,
                                             std::string_view flow, uint8_t command);

}  // namespace quor
