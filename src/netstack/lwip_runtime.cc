#include "netstack/lwip_runtime.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>

#include "core/log.h"
#include "core/monotonic_clock.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
}

// The port hooks lwIP calls; they live here so that any program using the
// runtime links them.
extern "C" void quor_lwip_assert(const char* msg, const char* file, int line) {
  quor::logError("[lwip] assertion failed: {} ({}:{})", msg ? msg : "(null)", file ? file : "?", line);
  quor::defaultLogger().flush();
  std::abort();
}

extern "C" unsigned int quor_lwip_rand(void) {
  static std::once_flag once;
  static std::mt19937 gen;
  std::call_once(once, [] { gen.seed(std::random_device{}()); });
  return static_cast<unsigned int>(gen());
}

extern "C" u32_t sys_now(void) { return static_cast<u32_t>(quor::monotonicMs()); }

namespace {

// Written by lwIP's thread only; read from anywhere.
std::atomic<size_t> gHeapBytes{0};
const tcp_pcb* gTcpSender = nullptr;

void* counted(void* mem) {
  if (mem) gHeapBytes.store(gHeapBytes.load(std::memory_order_relaxed) + malloc_usable_size(mem),
                            std::memory_order_relaxed);
  return mem;
}

}  // namespace

extern "C" void* quor_lwip_malloc(size_t size) { return counted(std::malloc(size)); }

extern "C" void* quor_lwip_calloc(size_t count, size_t size) { return counted(std::calloc(count, size)); }

extern "C" void quor_lwip_free(void* mem) {
  if (!mem) return;
  gHeapBytes.store(gHeapBytes.load(std::memory_order_relaxed) - malloc_usable_size(mem), std::memory_order_relaxed);
  std::free(mem);
}

extern "C" void quor_lwip_tcp_out(const tcp_pcb* pcb) { gTcpSender = pcb; }

namespace quor {

const tcp_pcb* lwipTcpSender() { return gTcpSender; }

size_t LwipRuntime::heapBytes() { return gHeapBytes.load(std::memory_order_relaxed); }

namespace {

std::weak_ptr<LwipRuntime> gCurrent;
bool gInitialised = false;

}  // namespace

std::shared_ptr<LwipRuntime> LwipRuntime::acquire(EventLoop& loop) {
  if (auto rt = gCurrent.lock()) {
    if (&rt->loop_ == &loop) return rt;
    logError("[lwip] previous kernel's lwIP runtime not yet released (object leak), cannot create network stack this round");
    return nullptr;
  }
  if (!gInitialised) {
    lwip_init();
    gInitialised = true;
  }
  auto rt = std::make_shared<LwipRuntime>(loop);
  gCurrent = rt;
  rt->arm();
  return rt;
}

LwipRuntime::~LwipRuntime() {
  if (timer_) loop_.cancelTimer(timer_);
}

void LwipRuntime::pump() {
  sys_check_timeouts();
  arm();
}

void LwipRuntime::arm() {
  u32_t sleep = sys_timeouts_sleeptime();
  uint64_t due = sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 0 : monotonicMs() + (sleep < 1 ? 1 : sleep);
  // Pumped after every tunnel packet: a timer already set for the same
  // moment stays, instead of a cancel and a new timer per packet.
  if (timer_ && due == armedDue_) return;
  if (timer_) {
    loop_.cancelTimer(timer_);
    timer_ = 0;
  }
  if (due == 0) return;
  armedDue_ = due;
  timer_ = loop_.addTimer(sleep < 1 ? 1 : sleep, [this] {
    timer_ = 0;
    sys_check_timeouts();
    arm();
  });
}

}  // namespace quor
