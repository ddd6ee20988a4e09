// The Shadowsocks method table, master-key derivation from the configured
// password and the per-session subkey.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

struct SsMethod {
  std::string name;  // normalised
  int32_t kind = 0;  // AeadCipher kind
  uint64_t keyLength = 16;
  uint64_t saltLength = 16;
  bool is2022 = false;
  bool isAes2022 = false;

  // 2022: the Base64 PSK; legacy: evpBytesToKey(password).
  bool deriveKey(std::string_view password, std::vector<uint8_t>& key, std::string& err) const;
  // Legacy: HKDF-SHA-1 "ss-subkey"; 2022: BLAKE3 derive-key over key||salt.
  void sessionSubkey(std::span<const uint8_t> masterKey, std::span<const uint8_t> salt,
                     std::span<uint8_t> out) const;
};

// Spaces and tabs removed, lower case, '_' as '-'.
bool lookupSsMethod(std::string_view name, SsMethod& out, std::string& err);

}  // namespace quor
