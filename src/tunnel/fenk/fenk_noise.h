// Noise_NNpsk0_25519_ChaChaPoly_SHA256, the initiator's two steps and the
// framework operations the responder in tests builds on.
#pragma once

#include <cstdint>

#include "tunnel/fenk/fenk_keys.h"

namespace quor::fenk {

struct NoiseState {
  Key ck{};
  Key h{};
  Key k{};
  uint64_t n = 0;
  Key e{};  // the own ephemeral private key
  bool hasKey = false;

  // Protocol name into h and ck, then the prologue.
  void initialize(ByteSpan prologue);
  // Initiator: psk and e tokens; answers e.public || EncryptAndHash(payload).
  Bytes writeFirst(ByteSpan prologue, const Key& psk, const Key& ephemeral, ByteSpan payload);
  // Initiator: e and ee tokens, then DecryptAndHash into payload.
  bool readSecond(ByteSpan message, Bytes& payload);
  // (k1, k2) of the framework's Split.
  void split(Key& k1, Key& k2) const;

  void mixHash(ByteSpan data);
  void mixKey(ByteSpan input);
  static void noiseHkdf(const Key& ck, ByteSpan input, Key* o1, Key* o2, Key* o3);
  bool encryptAndHash(ByteSpan plaintext, Bytes& out);
  bool decryptAndHash(ByteSpan ciphertext, Bytes& out);
};

}  // namespace quor::fenk
