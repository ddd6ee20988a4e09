#include "netstack/lwip_runtime.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/monotonic_clock.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip_addr.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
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

void count(void* mem, bool taken) {
  size_t now = gHeapBytes.load(std::memory_order_relaxed);
  size_t n = malloc_usable_size(mem);
  gHeapBytes.store(taken ? now + n : now - n, std::memory_order_relaxed);
}

// Freed blocks of 32 KiB and more (offloaded segments, read packets, large
// datagrams), kept for the next allocation of about their size. Handed
// back, the heap returned them to the system once enough lay free at its
// top and faulted them in again for the next segment: ten times the cost of
// a download in some runs.
constexpr size_t kKeepFrom = 32 << 10;
constexpr size_t kKeepBlocks = 64;

struct BigBlocks {
  void* block[kKeepBlocks];
  size_t size[kKeepBlocks];
  size_t n = 0;
  // A free after static destruction must not see the freed blocks.
  ~BigBlocks() {
    for (size_t i = 0; i < n; ++i) std::free(block[i]);
    n = 0;
  }
  // One at least `want` bytes long and not a quarter longer, or null.
  void* take(size_t want) {
    for (size_t i = n; i-- > 0;) {
      if (size[i] < want || size[i] - want > want / 4) continue;
      void* m = block[i];
      --n;
      block[i] = block[n];
      size[i] = size[n];
      return m;
    }
    return nullptr;
  }
  bool keep(void* mem, size_t usable) {
    if (n == kKeepBlocks) return false;
    block[n] = mem;
    size[n++] = usable;
    return true;
  }
};

BigBlocks& bigBlocks() {
  static BigBlocks blocks;
  return blocks;
}

}  // namespace

extern "C" void* quor_lwip_malloc(size_t size) {
  void* mem = size >= kKeepFrom ? bigBlocks().take(size) : nullptr;
  if (!mem) mem = std::malloc(size);
  if (mem) count(mem, true);
  return mem;
}

extern "C" void* quor_lwip_calloc(size_t count_, size_t size) {
  void* mem = std::calloc(count_, size);
  if (mem) count(mem, true);
  return mem;
}

extern "C" void quor_lwip_free(void* mem) {
  if (!mem) return;
  count(mem, false);
  size_t usable = malloc_usable_size(mem);
  if (usable >= kKeepFrom && bigBlocks().keep(mem, usable)) return;
  std::free(mem);
}

extern "C" void quor_lwip_tcp_out(const tcp_pcb* pcb) { gTcpSender = pcb; }

// A segment lwIP's receive path refused ends its connection (patch 0008).
// Outside input: one line a second at most, with the count said since.
extern "C" void quor_lwip_tcp_refused(const tcp_pcb* pcb, const char* what) {
  static uint64_t lastMs = 0;
  static uint64_t quiet = 0;
  static bool said = false;
  const uint64_t ms = quor::monotonicMs();
  if (said && ms - lastMs < 1000) {
    ++quiet;
    return;
  }
  char local[IPADDR_STRLEN_MAX], remote[IPADDR_STRLEN_MAX];
  ipaddr_ntoa_r(&pcb->local_ip, local, sizeof local);
  ipaddr_ntoa_r(&pcb->remote_ip, remote, sizeof remote);
  quor::logWarn("[lwip] TCP segment from {}:{} to {}:{} refused ({}), connection reset{}", remote, pcb->remote_port,
                local, pcb->local_port, what,
                quiet ? fmt::format(" ({} more since the last report)", quiet) : std::string());
  lastMs = ms;
  quiet = 0;
  said = true;
}

namespace quor {

const tcp_pcb* lwipTcpSender() { return gTcpSender; }

namespace {
std::vector<LwipHeldOutput*>& heldOutputs() {
  static std::vector<LwipHeldOutput*> all;
  return all;
}
}  // namespace

void addLwipHeldOutput(LwipHeldOutput* out) { heldOutputs().push_back(out); }

void removeLwipHeldOutput(LwipHeldOutput* out) { std::erase(heldOutputs(), out); }

void writeLwipHeldOutputIn(const uint8_t* begin, const uint8_t* end) {
  for (LwipHeldOutput* out : heldOutputs()) out->writeHeldIn(begin, end);
}

size_t LwipRuntime::heapBytes() { return gHeapBytes.load(std::memory_order_relaxed); }

namespace {

std::weak_ptr<LwipRuntime> gCurrent;
bool gInitialised = false;

// Out-of-order segments a connection's full queue dropped: said at once, then
// at most every 10 s with the count since.
void reportOutOfOrderDrops() {
  static u32_t reported = 0;
  static uint64_t lastMs = 0;
  static bool said = false;
  const u32_t now = tcp_ooseq_limit_drops;
  if (now == reported) return;
  const uint64_t ms = monotonicMs();
  if (said && ms - lastMs < 10000) return;
  logWarn("[lwip] out-of-order queue full: dropped {} segment(s) beyond the {} a connection keeps; their senders "
          "send them again",
          u32_t(now - reported), TCP_OOSEQ_MAX_PBUFS);
  reported = now;
  lastMs = ms;
  said = true;
}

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
  reportOutOfOrderDrops();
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
