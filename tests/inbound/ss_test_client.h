// The client half of Shadowsocks TCP for tests: builds requests and chunks and
// decodes the server's response, on top of the core AEAD and method table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/aead.h"
#include "core/endpoint.h"
#include "core/random.h"
#include "core/shadowsocks_method.h"
#include "core/socks_addr.h"
#include "core/wall_clock.h"

namespace quor::test {

inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string textOf(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

inline void putBE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct SsMethodCase {
  std::string name;
  std::string password;  // legacy password, or the Base64 PSK of a 2022 method
};

// One method of each key length and family.
inline std::vector<SsMethodCase> allSsMethods() {
  return {
      {"aes-128-gcm", "pw-128"},
      {"aes-192-gcm", "pw-192"},
      {"aes-256-gcm", "pw-256"},
      {"chacha20-ietf-poly1305", "pw-chacha"},
      {"chacha20-poly1305", "pw-chacha-alias"},
      {"xchacha20-ietf-poly1305", "pw-xchacha"},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
      {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {"2022-blake3-chacha20-poly1305", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="},
  };
}

inline bool methodAndKey(const SsMethodCase& c, SsMethod& m, std::vector<uint8_t>& key) {
  std::string err;
  return lookupSsMethod(c.name, m, err) && m.deriveKey(c.password, key, err);
}

class SsTestClient {
 public:
  SsTestClient(SsMethod m, std::vector<uint8_t> key) : m_(std::move(m)), key_(std::move(key)) {
    salt_.resize(m_.saltLength);
    fillRandom(salt_);
  }

  void setSalt(std::vector<uint8_t> salt) { salt_ = std::move(salt); }
  const std::vector<uint8_t>& salt() const { return salt_; }

  // Salt and header: for legacy methods the target and `initial` go in the
  // first chunk; for 2022 into the variable header.
  std::vector<uint8_t> request(const Endpoint& target, const std::vector<uint8_t>& initial,
                               int64_t tsOffset = 0, uint16_t padding = 0) {
    std::vector<uint8_t> out = salt_;
    writer_ = cipherFor(salt_);
    std::vector<uint8_t> body;
    writeSocksAddr(body, target);
    if (!m_.is2022) {
      body.insert(body.end(), initial.begin(), initial.end());
      appendChunk(out, body);
      return out;
    }
    putBE(body, padding, 2);
    body.insert(body.end(), padding, 0x55);
    body.insert(body.end(), initial.begin(), initial.end());
    std::vector<uint8_t> fixed{0};
    putBE(fixed, static_cast<uint64_t>(static_cast<int64_t>(unixSeconds()) + tsOffset), 8);
    putBE(fixed, body.size(), 2);
    writer_->seal(fixed, out);
    writer_->seal(body, out);
    return out;
  }

  // The salt alone, then a raw first chunk (for legacy partial-address cases).
  std::vector<uint8_t> saltOnly() {
    writer_ = cipherFor(salt_);
    return salt_;
  }

  // One chunk; a declared length other than the data's size is sealed as given.
  void appendChunk(std::vector<uint8_t>& out, const std::vector<uint8_t>& data,
                   std::optional<uint64_t> declared = std::nullopt) {
    uint64_t n = declared.value_or(data.size());
    std::vector<uint8_t> len;
    putBE(len, n, 2);
    writer_->seal(len, out);
    writer_->seal(data, out);
  }
  std::vector<uint8_t> chunk(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    appendChunk(out, data);
    return out;
  }

  // Feeds server bytes; decoded payload accumulates in received(). False on a
  // decoding error (wrong tag, 2022 header not echoing our salt).
  bool feed(const std::vector<uint8_t>& bytes) {
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    while (true) {
      if (!reader_) {
        if (in_.size() < m_.saltLength) return true;
        std::vector<uint8_t> salt(in_.begin(), in_.begin() + m_.saltLength);
        reader_ = cipherFor(salt);
        take(m_.saltLength);
        need_ = m_.is2022 ? 1 + 8 + m_.saltLength + 2 + 16 : 18;
        stage_ = m_.is2022 ? 0 : 1;
        continue;
      }
      if (in_.size() < need_) return true;
      std::vector<uint8_t> plain;
      if (!reader_->open({in_.data(), need_}, plain)) return false;
      take(need_);
      if (stage_ == 0) {
        if (plain[0] != 1 || !std::equal(salt_.begin(), salt_.end(), plain.begin() + 9)) return false;
        firstPayloadLength = (uint64_t(plain[9 + m_.saltLength]) << 8) | plain[10 + m_.saltLength];
        need_ = firstPayloadLength + 16;
        stage_ = 2;
      } else if (stage_ == 1) {
        need_ = ((uint64_t(plain[0]) << 8) | plain[1]) + 16;
        chunkLengths.push_back(need_ - 16);
        stage_ = 2;
      } else {
        received_.insert(received_.end(), plain.begin(), plain.end());
        need_ = 18;
        stage_ = 1;
      }
    }
  }
  const std::vector<uint8_t>& received() const { return received_; }

  uint64_t firstPayloadLength = 0;
  std::vector<uint64_t> chunkLengths;

 private:
  std::unique_ptr<AeadCipher> cipherFor(const std::vector<uint8_t>& salt) {
    std::vector<uint8_t> sub(m_.keyLength);
    m_.sessionSubkey(key_, salt, sub);
    return AeadCipher::create(m_.kind, sub);
  }
  void take(size_t n) { in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(n)); }

  SsMethod m_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> salt_;
  std::unique_ptr<AeadCipher> writer_;
  std::unique_ptr<AeadCipher> reader_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> received_;
  uint64_t need_ = 0;
  int stage_ = 0;
};

}  // namespace quor::test
