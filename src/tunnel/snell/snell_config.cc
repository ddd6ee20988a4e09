#include "tunnel/snell/snell_config.h"

#include <argon2.h>

#include "tunnel/snell/snell_v4_codec.h"
#include "tunnel/snell/snell_v6_codec.h"
#include "tunnel/snell/snell_v6_profile.h"

namespace quor::snell {

SnellConfig makeShapeConfig(int32_t mode, std::string psk) {
  SnellConfig c;
  c.mode = mode;
  c.psk = std::move(psk);
  if (mode == 1) c.profile = std::make_shared<const v6::Profile>(v6::deriveProfile(bytesOf(c.psk)));
  return c;
}

std::optional<std::array<uint8_t, 16>> deriveKey(ByteSpan psk, ByteSpan salt) {
  uint8_t tag[32];
  static const uint8_t kNone = 0;
  if (argon2id_hash_raw(3, 8, 1, psk.empty() ? &kNone : psk.data(), psk.size(), salt.data(), salt.size(), tag,
                        sizeof tag) != ARGON2_OK)
    return std::nullopt;
  std::array<uint8_t, 16> key;
  std::copy(tag, tag + 16, key.begin());
  return key;
}

std::unique_ptr<AeadCipher> deriveCipher(ByteSpan psk, ByteSpan salt) {
  auto key = deriveKey(psk, salt);
  if (!key) return nullptr;
  return AeadCipher::create(AeadCipher::Aes128Gcm, *key);
}

std::unique_ptr<RecordWriter> makeWriter(const SnellConfig& cfg) {
  if (cfg.mode == 1 && cfg.profile) return v6::makeShapedWriter(cfg.psk, cfg.profile);
  if (cfg.mode == 2) return v6::makeUnshapedWriter(cfg.psk);
  return std::make_unique<V4Writer>(cfg.psk);
}

std::unique_ptr<RecordReader> makeReader(const SnellConfig& cfg) {
  if (cfg.mode == 1 && cfg.profile) return v6::makeShapedReader(cfg.psk, cfg.profile);
  if (cfg.mode == 2) return v6::makeUnshapedReader(cfg.psk);
  return std::make_unique<V4Reader>(cfg.psk);
}

}  // namespace quor::snell
