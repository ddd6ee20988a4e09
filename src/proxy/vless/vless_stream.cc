#include "proxy/vless/vless_stream.h"

namespace quor {

IoResult VlessStream::read(void* buf, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (len == 0) return IoResult::ok(0);
  while (state_ != 3) {
    uint8_t b;
    IoResult r = inner_->read(&b, 1);
    if (r.error != Error::Ok) return r;
    if (r.bytes == 0) return IoResult::fail(Error::Again);
    switch (state_) {
      case 0:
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
