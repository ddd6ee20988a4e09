#include "core/digest.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

namespace quor {

std::array<uint8_t, 16> md5(ByteView data) {
  std::array<uint8_t, 16> out{};
  MD5(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 20> sha1(ByteView data) {
  std::array<uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 28> sha224(ByteView data) {
  std::array<uint8_t, 28> out{};
  SHA224(data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 32> sha256(ByteView data) {
  std::array<uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace quor
