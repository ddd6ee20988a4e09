#include "inbound/tun/tun_packet_writer_linux.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/cpu_relax.h"
#include "core/monotonic_clock.h"

namespace quor {

namespace {

// Writes that take a tenth of a window hand over to the thread: the loop is
// near its limit then. Bursts and moderate rates stay with the pusher.
constexpr uint64_t kWindowNs = 20000000;
constexpr uint64_t kQueueAfterBusyNs = kWindowNs / 10;
// They come back after a window with fewer packets than this, or after a
// pause this long between packets.
constexpr uint32_t kDirectBelowPackets = 200;
constexpr uint64_t kDirectAfterIdleNs = 2000000;
// After a batch the thread watches the queue this long before it sleeps: in
// a bulk transfer the next packet comes sooner, and waking a sleeping thread
// costs the pusher a system call and the thread a switch each time.
constexpr uint64_t kSpinNs = 50000;

}  // namespace

TunPacketWriter::TunPacketWriter(int fd, bool vnet, Mode mode)
    : fd_(fd), vnet_(vnet), mode_(mode), queuing_(mode == Mode::AlwaysQueue), thread_([this] { run(); }) {}

TunPacketWriter::~TunPacketWriter() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool TunPacketWriter::push(std::span<const uint8_t> packet) {
  if (packet.empty()) return true;
  if (queuing_) {
    bool wake = false;
    const uint64_t now = monotonicNs();
    bool light = now - lastQueued_ >= kDirectAfterIdleNs;
    lastQueued_ = now;
    if (now - windowStart_ >= kWindowNs) {
      light = light || windowPackets_ < kDirectBelowPackets;
      windowStart_ = now;
      windowPackets_ = 0;
    }
    ++windowPackets_;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // With nothing queued or being written, a write here cannot overtake
      // a packet.
      if (mode_ == Mode::Adaptive && light && queued_.lengths.empty() && !writing_) {
        queuing_ = false;
      } else {
        if (queued_.bytes.size() + packet.size() > kMaxQueuedBytes) return false;
        queued_.bytes.insert(queued_.bytes.end(), packet.begin(), packet.end());
        queued_.lengths.push_back(static_cast<uint32_t>(packet.size()));
        pending_.store(true, std::memory_order_release);
        wake = sleeping_;
      }
    }
    if (queuing_) {
      if (wake) wake_.notify_one();
      return true;
    }
  }
  writeNow(packet);
  return true;
}

void TunPacketWriter::writeNow(std::span<const uint8_t> packet) {
  const uint64_t start = monotonicNs();
  writeOne(packet.data(), packet.size());
  const uint64_t end = monotonicNs();
  if (start - windowStart_ >= kWindowNs) {
    windowStart_ = start;
    busyNs_ = 0;
  }
  busyNs_ += end - start;
  if (busyNs_ < kQueueAfterBusyNs) return;
  busyNs_ = 0;
  queuing_ = true;
  lastQueued_ = end;
  windowStart_ = end;
  windowPackets_ = 0;
}

void TunPacketWriter::flush() {
  std::unique_lock<std::mutex> lk(mutex_);
  written_.wait(lk, [this] { return queued_.lengths.empty() && !writing_; });
}

void TunPacketWriter::run() {
  Batch mine;
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    if (queued_.lengths.empty()) {
      written_.notify_all();
      if (stop_) return;
      if (spinForPacket(lk)) continue;
      sleeping_ = true;
      wake_.wait(lk, [this] { return stop_ || !queued_.lengths.empty(); });
      sleeping_ = false;
      continue;
    }
    std::swap(mine, queued_);
    pending_.store(false, std::memory_order_relaxed);
    writing_ = true;
    lk.unlock();
    const uint8_t* p = mine.bytes.data();
    for (uint32_t len : mine.lengths) {
      writeOne(p, len);
      p += len;
    }
    mine.bytes.clear();
    mine.lengths.clear();
    lk.lock();
    writing_ = false;
  }
}

bool TunPacketWriter::spinForPacket(std::unique_lock<std::mutex>& lk) {
  lk.unlock();
  const uint64_t until = monotonicNs() + kSpinNs;
  while (!pending_.load(std::memory_order_acquire) && monotonicNs() < until) cpuRelax();
  lk.lock();
  return !queued_.lengths.empty();
}

void TunPacketWriter::writeOne(const uint8_t* packet, size_t len) const {
  uint8_t hdr[kVnetHdrBytes] = {};  // all zero: no offload
  iovec iov[2] = {{hdr, kVnetHdrBytes}, {const_cast<uint8_t*>(packet), len}};
  // A full device queue drops the packet, as a congested link would.
  while ((vnet_ ? ::writev(fd_, iov, 2) : ::write(fd_, packet, len)) < 0 && errno == EINTR) {
  }
}

}  // namespace quor
