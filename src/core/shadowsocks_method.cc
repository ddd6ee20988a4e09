#include "core/shadowsocks_method.h"

#include <array>

#include "core/aead.h"
#include "core/blake3.h"
#include "core/encoding.h"
#include "core/kdf.h"
#include "core/log.h"

namespace quor {

namespace {

struct Row {
  const char* name;
  int32_t kind;
  uint64_t keyLength;
  bool is2022;
  bool isAes2022;
};

constexpr Row kMethods[] = {
    {"aes-128-gcm", AeadCipher::Aes128Gcm, 16, false, false},
    {"aes-192-gcm", AeadCipher::Aes192Gcm, 24, false, false},
    {"aes-256-gcm", AeadCipher::Aes256Gcm, 32, false, false},
    {"chacha20-ietf-poly1305", AeadCipher::ChaCha20Poly1305, 32, false, false},
    {"chacha20-poly1305", AeadCipher::ChaCha20Poly1305, 32, false, false},
    {"xchacha20-ietf-poly1305", AeadCipher::XChaCha20Poly1305, 32, false, false},
    {"2022-blake3-aes-128-gcm", AeadCipher::Aes128Gcm, 16, true, true},
    {"2022-blake3-aes-256-gcm", AeadCipher::Aes256Gcm, 32, true, true},
    {"2022-blake3-chacha20-poly1305", AeadCipher::ChaCha20Poly1305, 32, true, false},
};

constexpr const char* kRefused[] = {
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",      "aes-192-cfb",
    "aes-256-cfb", "rc4-md5",     "chacha20",    "chacha20-ietf",    "salsa20",
    "bf-cfb",      "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb", "none",
};

const char* counterpart2022(int32_t kind) {
  switch (kind) {
    case AeadCipher::Aes128Gcm: return "2022-blake3-aes-128-gcm";
    case AeadCipher::Aes256Gcm: return "2022-blake3-aes-256-gcm";
    case AeadCipher::ChaCha20Poly1305: return "2022-blake3-chacha20-poly1305";
    default: return nullptr;
  }
}

}  // namespace

bool lookupSsMethod(std::string_view name, SsMethod& out, std::string& err) {
  std::string n;
  for (char c : name) {
    if (c == ' ' || c == '\t') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
    n += c;
  }
  if (n.empty()) {
    err = "cipher is empty";
    return false;
  }
  for (const Row& r : kMethods) {
    if (n != r.name) continue;
    out.name = n;
    out.kind = r.kind;
    out.keyLength = r.keyLength;
    out.saltLength = r.keyLength;
    out.is2022 = r.is2022;
    out.isAes2022 = r.isAes2022;
    return true;
  }
  for (const char* r : kRefused) {
    if (n != r) continue;
    err = "'" + n +
          "' is an unauthenticated stream cipher; this kernel does NOT implement it: such cipher streams can be "
          "fingerprinted and tampered byte-by-byte (SIP004 introduced AEAD precisely to address this), and upstream "
          "shadowsocks-rust / sing-box have removed them as well. Ask the server to switch to aes-256-gcm / "
          "chacha20-ietf-poly1305, or the 2022-blake3-* family";
    return false;
  }
  err = "unknown cipher '" + n +
        "' (supported: aes-128/192/256-gcm, chacha20-ietf-poly1305, xchacha20-ietf-poly1305, "
        "2022-blake3-aes-128/256-gcm, 2022-blake3-chacha20-poly1305)";
  return false;
}

bool SsMethod::deriveKey(std::string_view password, std::vector<uint8_t>& key, std::string& err) const {
  key.assign(keyLength, 0);
  if (password.empty()) {
    err = "password is empty";
    return false;
  }
  std::vector<uint8_t> decoded;
  bool isBase64 = base64Decode(password, decoded);
  if (is2022) {
    if (!isBase64) {
      err = "SS-2022 password must be a base64-encoded PSK; the current value is not valid base64";
      return false;
    }
    if (decoded.size() != keyLength) {
      err = "SS-2022 PSK length mismatch: " + name + " requires " + std::to_string(keyLength) +
            " bytes but base64-decoded value is " + std::to_string(decoded.size()) + " bytes";
      return false;
    }
    key = std::move(decoded);
    return true;
  }
  if (isBase64 && decoded.size() == keyLength) {
    if (const char* other = counterpart2022(kind)) {
      logWarn(
          "[ss] cipher = {} is a legacy AEAD but password looks like a {}-byte base64 PSK. If the server runs "
          "SS-2022, set cipher to {} — otherwise the key is derived via EVP_BytesToKey and won't match the "
          "server's, yet **there will be no error on the wire** (legacy AEAD has no response header; the server "
          "will silently drop the connection)",
          name, keyLength, other);
    }
  }
  evpBytesToKey(asBytes(password), key);
  return true;
}

void SsMethod::sessionSubkey(std::span<const uint8_t> masterKey, std::span<const uint8_t> salt,
                             std::span<uint8_t> out) const {
  if (!is2022) {
    static constexpr std::string_view kInfo = "ss-subkey";
    hkdfSha1(masterKey, salt, asBytes(kInfo), out);
    return;
  }
  std::vector<uint8_t> material(masterKey.begin(), masterKey.end());
  material.insert(material.end(), salt.begin(), salt.end());
  blake3::deriveKey("shadowsocks 2022 session subkey", material, out);
}

}  // namespace quor
