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
  for (auto& [id, h] : hooks)
    if (h) h();
}

uint64_t Dialer::addDestroyHook(std::function<void()> hook) {
  destroyHooks_.emplace_back(++nextHookId_, std::move(hook));
  return nextHookId_;
}

void Dialer::removeDestroyHook(uint64_t id) {
  std::erase_if(destroyHooks_, [id](const auto& h) { return h.first == id; });
}

}  // namespace quor
