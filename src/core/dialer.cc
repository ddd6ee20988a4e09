#include "core/dialer.h"

#include <atomic>

namespace quor {
namespace {
std::atomic<uint64_t> nextDialerSerial{1};
}  // namespace

Dialer::Dialer() : serial_(nextDialerSerial.fetch_add(1, std::memory_order_relaxed)) {}

Dialer::Dialer(const Dialer&) : Dialer() {}

Dialer::~Dialer() {
  auto hooks = std::move(destroyHooks_);
  for (auto& h : hooks)
    if (h) h();
}

}  // namespace quor
