#include "core/kdf.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>

namespace quor {

void hkdfSha1(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out) {
  if (out.empty()) return;
  // Past the standard's length limit nothing is derived: zeros, never a repeated key stream.
  if (!HKDF(out.data(), out.size(), EVP_sha1(), ikm.data(), ikm.size(), salt.data(), salt.size(),
            info.data(), info.size()))
    std::fill(out.begin(), out.end(), 0);
}

void hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out) {
  if (out.empty()) return;
  if (!HKDF(out.data(), out.size(), EVP_sha256(), ikm.data(), ikm.size(), salt.data(), salt.size(),
            info.data(), info.size()))
    std::fill(out.begin(), out.end(), 0);
}

void pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations, std::span<uint8_t> out) {
  if (out.empty()) return;
  if (iterations == 0) iterations = 1;
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(),
                    salt.size(), iterations, EVP_sha256(), out.size(), out.data());
}

void evpBytesToKey(ByteView password, std::span<uint8_t> out) {
  if (out.empty()) return;
  std::vector<uint8_t> msg(16 + password.size());
  std::array<uint8_t, 16> d{};
  size_t done = 0;
  for (bool firstRound = true; done < out.size(); firstRound = false) {
    if (firstRound) {
      d = md5(password);
    } else {
      std::memcpy(msg.data(), d.data(), 16);
      if (!password.empty()) std::memcpy(msg.data() + 16, password.data(), password.size());
      d = md5(ByteView(msg.data(), msg.size()));
    }
    size_t take = std::min<size_t>(16, out.size() - done);
    std::memcpy(out.data() + done, d.data(), take);
    done += take;
  }
}

}  // namespace quor
