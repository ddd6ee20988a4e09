#include "quicproxy/hy2/salamander_datagram.h"

#include <cstring>

#include "core/random.h"
#include "qutls/qutls.h"

namespace quor::hy2 {

SalamanderDatagram::SalamanderDatagram(DatagramPtr inner, std::string password)
    : inner_(std::move(inner)), password_(std::move(password)), buffer_(new uint8_t[kBufferLen]()) {
  hashInput_ = password_;
  hashInput_.resize(password_.size() + kSaltLen);
}

void SalamanderDatagram::key(const uint8_t* salt, uint8_t out[32]) {
  std::memcpy(hashInput_.data() + password_.size(), salt, kSaltLen);
  qutls_blake2b256(reinterpret_cast<const uint8_t*>(hashInput_.data()), hashInput_.size(), out);
}

IoResult SalamanderDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  if (len + kSaltLen > kBufferLen) return IoResult::fail(Error::Mem);
  uint8_t* b = buffer_.get();
  fillRandom(std::span<uint8_t>(b, kSaltLen));
  uint8_t k[32];
  key(b, k);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) b[kSaltLen + i] = p[i] ^ k[i & 31];
  IoResult r = inner_->sendTo(b, len + kSaltLen, target);
  if (r.isOk()) return IoResult::ok(len);
  return r;
}

IoResult SalamanderDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  uint8_t* b = buffer_.get();
  for (;;) {
    IoResult r = inner_->recvFrom(b, kBufferLen, sender);
    if (!r.isOk()) return r;
    size_t n = r.bytes;
    if (n <= kSaltLen || n - kSaltLen > len) continue;
    uint8_t k[32];
    key(b, k);
    uint8_t* out = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < n - kSaltLen; ++i) out[i] = b[kSaltLen + i] ^ k[i & 31];
    return IoResult::ok(n - kSaltLen);
  }
}

}  // namespace quor::hy2
