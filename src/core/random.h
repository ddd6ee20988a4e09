// Cryptographically secure random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quor {

// Fills the whole view. Keys, salts and nonces depend on it, so when the
// system generator cannot deliver the process ends with a log line rather
// than hand out predictable bytes.
void fillRandom(std::span<uint8_t> out);

// Replaces the generator (0 = success, like qutls_random); tests use it to
// simulate a failing one. nullptr restores the engine's.
using RandomSource = int (*)(uint8_t* buf, size_t len);
void setRandomSourceForTest(RandomSource source);

// Next output of a per-thread Mersenne Twister seeded once from the system,
// modulo n (0 for n = 0): jitter and padding sizes, never secrets.
uint32_t randomBelow(uint32_t n);

}  // namespace quor
