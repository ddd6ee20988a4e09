// AeadCipher: an AEAD session (AES-GCM, ChaCha20-Poly1305, XChaCha20-Poly1305,
// 16-byte tags) whose nonce is a little-endian counter that advances after
// every successful seal or open. One owner, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct qutls_aead;

namespace quor {

// Adds 1 to a little-endian counter; all-0xff wraps to all zero.
void incrementNonce(std::span<uint8_t> nonce);

class AeadCipher {
 public:
  enum Kind : int32_t {
    Aes128Gcm = 0,
    Aes192Gcm = 1,
    Aes256Gcm = 2,
    ChaCha20Poly1305 = 3,
    XChaCha20Poly1305 = 4,
  };
  static constexpr size_t kTagLen = 16;

  // None for a kind outside 0..4 or a key of the wrong length.
  static std::unique_ptr<AeadCipher> create(int32_t kind, std::span<const uint8_t> key);
  static size_t keyLength(int32_t kind);  // 0 for an unknown kind

  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // Append ciphertext+tag / plaintext to `out` under the counter nonce, no
  // associated data. On failure `out` and the counter are unchanged.
  bool seal(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
  bool open(std::span<const uint8_t> sealed, std::vector<uint8_t>& out);

  // Explicit nonce (exactly nonceLength() bytes); the counter is not touched.
  bool sealWithNonce(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                     std::span<const uint8_t> ad, std::vector<uint8_t>& out);
  bool openWithNonce(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                     std::span<const uint8_t> ad, std::vector<uint8_t>& out);

  // In-place forms for hot paths: `out` holds plaintext+16 (seal) or
  // sealed-16 (open) bytes and may alias the input. Advance the counter.
  bool sealInto(std::span<const uint8_t> plaintext, uint8_t* out);
  bool openInto(std::span<const uint8_t> sealed, uint8_t* out);

  size_t nonceLength() const { return nonceLen_; }
  std::span<const uint8_t> counter() const { return {nonce_, nonceLen_}; }

 private:
  AeadCipher(qutls_aead* ctx, size_t nonceLen);
  void increment() { incrementNonce({nonce_, nonceLen_}); }

  qutls_aead* ctx_;
  size_t nonceLen_;
  uint8_t nonce_[24] = {};
};

}  // namespace quor
