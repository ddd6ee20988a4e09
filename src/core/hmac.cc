#include "core/hmac.h"

#include <openssl/digest.h>
#include <openssl/hmac.h>

namespace quor {

std::array<uint8_t, 20> hmacSha1(ByteView key, ByteView data) {
  std::array<uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), key.size(), data.data(), data.size(), out.data(), &len);
  return out;
}

std::array<uint8_t, 32> hmacSha256(ByteView key, ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), key.size(), data.data(), data.size(), out.data(), &len);
  return out;
}

}  // namespace quor
