#include "inbound/tun/tun_packet_writer_linux.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
// costs the pusher a system call and the thread a switch each time. Only
// where another core can run it: on the loop's core it would only delay the
// loop.
constexpr uint64_t kSpinNs = 50000;
// How often the cores the process may use are read again (taskset can
// change them at any time).
constexpr uint64_t kCoresEveryNs = 1000000000;

size_t totalBytes(std::span<const iovec> pieces) {
  size_t n = 0;
  for (const iovec& v : pieces) n += v.iov_len;
  return n;
}

}  // namespace

TunPacketWriter::TunPacketWriter(int fd, bool vnet, Mode mode)
    : fd_(fd), vnet_(vnet), mode_(mode), queuing_(mode == Mode::AlwaysQueue) {
  manyCores(monotonicNs());
  thread_ = std::thread([this] { run(); });
}

TunPacketWriter::~TunPacketWriter() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool TunPacketWriter::manyCores(uint64_t now) {
  if (coresReadAt_ && now - coresReadAt_ < kCoresEveryNs) return manyCores_;
  coresReadAt_ = now;
  cpu_set_t set;
  CPU_ZERO(&set);
  manyCores_ = sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
  spin_.store(manyCores_, std::memory_order_relaxed);
  return manyCores_;
}

bool TunPacketWriter::push(std::span<const uint8_t> packet, const VnetHeader* header) {
  iovec piece{const_cast<uint8_t*>(packet.data()), packet.size()};
  return push(std::span<const iovec>(&piece, 1), header);
}

bool TunPacketWriter::push(std::span<const iovec> pieces, const VnetHeader* header) {
  const size_t bytes = totalBytes(pieces);
  if (bytes == 0) return true;
  const VnetHeader none;
  const VnetHeader& hdr = header ? *header : none;
  if (queuing_) {
    bool wake = false;
    const uint64_t now = monotonicNs();
    bool light = now - lastQueued_ >= kDirectAfterIdleNs;
    lastQueued_ = now;
    if (now - windowStart_ >= kWindowNs) {
      light = light || windowPackets_ < kDirectBelowPackets || !manyCores(now);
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
        const size_t frame = (vnet_ ? kVnetHdrBytes : 0) + bytes;
        if (queued_.bytes.size() + frame > kMaxQueuedBytes) return false;
        size_t at = queued_.bytes.size();
        queued_.bytes.resize(at + frame);
        uint8_t* out = queued_.bytes.data() + at;
        if (vnet_) {
          std::memcpy(out, &hdr, kVnetHdrBytes);
          out += kVnetHdrBytes;
        }
        for (const iovec& v : pieces) {
          std::memcpy(out, v.iov_base, v.iov_len);
          out += v.iov_len;
        }
        queued_.lengths.push_back(static_cast<uint32_t>(frame));
        pending_.store(true, std::memory_order_release);
        wake = sleeping_;
      }
    }
    if (queuing_) {
      if (wake) wake_.notify_one();
      return true;
    }
  }
  if (pieces.size() > kMaxPieces) {
    flat_.resize(bytes);
    uint8_t* out = flat_.data();
    for (const iovec& v : pieces) {
      std::memcpy(out, v.iov_base, v.iov_len);
      out += v.iov_len;
    }
    iovec one{flat_.data(), bytes};
    writeNow(std::span<const iovec>(&one, 1), hdr);
  } else {
    writeNow(pieces, hdr);
  }
  return true;
}

void TunPacketWriter::writeNow(std::span<const iovec> pieces, const VnetHeader& header) {
  iovec iov[kMaxPieces + 1];
  int n = 0;
  if (vnet_) iov[n++] = {const_cast<VnetHeader*>(&header), kVnetHdrBytes};
  for (const iovec& v : pieces) iov[n++] = v;
  const uint64_t start = monotonicNs();
  // A full device queue drops the packet, as a congested link would.
  while (::writev(fd_, iov, n) < 0 && errno == EINTR) {
  }
  const uint64_t end = monotonicNs();
  if (mode_ != Mode::Adaptive) return;
  if (start - windowStart_ >= kWindowNs) {
    windowStart_ = start;
    busyNs_ = 0;
  }
  busyNs_ += end - start;
  if (busyNs_ < kQueueAfterBusyNs || !manyCores(end)) return;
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
      if (spin_.load(std::memory_order_relaxed) && spinForPacket(lk)) continue;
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
      while (::write(fd_, p, len) < 0 && errno == EINTR) {
      }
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
  // The clock is read every few dozen pauses, not on every one.
  for (unsigned i = 1; !pending_.load(std::memory_order_acquire); ++i) {
    cpuRelax();
    if (i % 32 == 0 && monotonicNs() >= until) break;
  }
  lk.lock();
  return !queued_.lengths.empty();
}

}  // namespace quor
