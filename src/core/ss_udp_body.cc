#include "core/ss_udp_body.h"

#include <openssl/aes.h>

#include "core/socks_addr.h"

namespace quor::ss {

bool readUdpBody(std::span<const uint8_t> plain, size_t offset, Endpoint& target, std::span<const uint8_t>& payload) {
  if (plain.size() < offset + 2) return false;
  size_t padding = (size_t(plain[offset]) << 8) | plain[offset + 1];
  size_t at = offset + 2;
  if (plain.size() < at + padding) return false;
  at += padding;
  Endpoint ep;
  int64_t n = readSocksAddr(plain.subspan(at), ep);
  if (n <= 0 || !isCarriableTarget(ep)) return false;
  at += static_cast<size_t>(n);
  target = std::move(ep);
  payload = plain.subspan(at);
  return true;
}

void appendU64BE(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t readU64BE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool aesEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
  if (key.size() != 16 && key.size() != 32) return false;
  AES_KEY k;
  if (AES_set_encrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &k) != 0) return false;
  AES_encrypt(in, out, &k);
  return true;
}

bool aesDecryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
  if (key.size() != 16 && key.size() != 32) return false;
  AES_KEY k;
  if (AES_set_decrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &k) != 0) return false;
  AES_decrypt(in, out, &k);
  return true;
}

}  // namespace quor::ss

namespace quor {

bool PacketIdWindow::accept(uint64_t id) {
  if (!started) {
    started = true;
    highest = id;
    bits = 1;
    return true;
  }
  if (id <= highest) {
    uint64_t back = highest - id;
    if (back >= 64 || (bits & (uint64_t(1) << back))) return false;
    bits |= uint64_t(1) << back;
    return true;
  }
  uint64_t ahead = id - highest;
  bits = ahead < 64 ? ((bits << ahead) | 1) : 1;
  highest = id;
  return true;
}

}  // namespace quor

