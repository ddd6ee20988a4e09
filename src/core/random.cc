#include "core/random.h"

#include <atomic>
#include <cstdlib>
#include <random>

#include "core/log.h"
#include "qutls/qutls.h"

namespace quor {

namespace {
std::atomic<RandomSource> g_source{nullptr};
}

void setRandomSourceForTest(RandomSource source) { g_source.store(source); }

void fillRandom(std::span<uint8_t> out) {
  if (out.empty()) return;
  RandomSource src = g_source.load(std::memory_order_relaxed);
  if ((src ? src : qutls_random)(out.data(), out.size()) == 0) return;
  // No caller can cope with predictable bytes: repeated keys and nonces
  // would break every session's confidentiality.
  // Straight to the logger: an open diagnostics collector would swallow it.
  defaultLogger().critical("[crypto] secure random generator failed, aborting");
  defaultLogger().flush();
  std::abort();
}

uint32_t randomBelow(uint32_t n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return n == 0 ? 0 : static_cast<uint32_t>(gen() % n);
}

}  // namespace quor
