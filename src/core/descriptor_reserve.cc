#include "core/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace quor {

namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

std::vector<int>& held() {
  static std::vector<int> fds;
  return fds;
}

}  // namespace

size_t DescriptorReserve::spares() {
  std::lock_guard lock(guard());
  return held().size();
}

bool DescriptorReserve::refill() {
  std::lock_guard lock(guard());
  auto& fds = held();
  while (fds.size() < kSpares) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    fds.push_back(fd);
  }
  return true;
}

bool DescriptorReserve::releaseOne() {
  std::lock_guard lock(guard());
  auto& fds = held();
  if (fds.empty()) return false;
  ::close(fds.back());
  fds.pop_back();
  return true;
}

bool DescriptorReserve::exhausted(int err) { return err == EMFILE || err == ENFILE; }

uint64_t DescriptorReserve::limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

std::atomic<uint32_t>& AcceptTally::all() {
  static std::atomic<uint32_t> n{0};
  return n;
}

namespace {

// A slot's word: the listener's bit and the connections it holds; 0 is a
// free slot. Without the bit nothing enters again, so the word reaches 0
// once, when the last of the listener's streams leaves after it.
constexpr uint32_t kListenerBit = 1u << 31;
constexpr size_t kSlots = size_t{AcceptTally::kNone};
std::atomic<uint32_t> slots[kSlots];
std::atomic<uint32_t> nextSlot{1};

}  // namespace

AcceptTally::AcceptTally() : id_(0) {
  // Slot 0 is never handed out: it is the shared one.
  const uint32_t start = nextSlot.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < kSlots - 1; ++i) {
    const uint32_t at = 1 + (start - 1 + i) % (kSlots - 1);
    uint32_t freeWord = 0;
    if (slots[at].compare_exchange_strong(freeWord, kListenerBit, std::memory_order_acq_rel)) {
      id_ = static_cast<Id>(at);
      nextSlot.store(at % (kSlots - 1) + 1, std::memory_order_relaxed);
      return;
    }
  }
}

AcceptTally::~AcceptTally() {
  if (id_ != 0) slots[id_].fetch_sub(kListenerBit, std::memory_order_acq_rel);
}

uint32_t AcceptTally::held() const { return slots[id_].load(std::memory_order_relaxed) & ~kListenerBit; }

void AcceptTally::enter(Id id) {
  if (id == kNone) return;
  slots[id].fetch_add(1, std::memory_order_relaxed);
  all().fetch_add(1, std::memory_order_relaxed);
}

void AcceptTally::leave(Id id) {
  if (id == kNone) return;
  slots[id].fetch_sub(1, std::memory_order_acq_rel);
  all().fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace quor
