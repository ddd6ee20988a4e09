// Writes packets into a TUN descriptor, from a thread of its own while the
// writes are heavy. A write into a TUN runs the receiving stack at once on
// the writer's core: an ACK written for a bulk upload makes the sender's
// kernel transmit its next segments there, which was a quarter of the loop's
// time. Light traffic is written straight away, since waking a thread for
// every few packets costs more than the writes; so is everything while the
// process may use one core only, where the thread would take its time from
// the loop.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace quor {

// struct virtio_net_hdr, which leads every packet of a device opened with
// IFF_VNET_HDR (native byte order); its header does not compile as C++.
struct VnetHeader {
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4;
  uint8_t flags = 0, gsoType = kGsoNone;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);

class TunPacketWriter {
 public:
  // Bytes that may wait; past them a packet is dropped, as a full device
  // queue would drop it.
  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  static constexpr size_t kVnetHdrBytes = sizeof(VnetHeader);
  // Pieces one packet may come in; more are copied together first.
  static constexpr size_t kMaxPieces = 64;

  enum class Mode { Adaptive, AlwaysQueue };

  // `vnet`: each packet goes out behind a virtio header.
  TunPacketWriter(int fd, bool vnet, Mode mode = Mode::Adaptive);
  // Writes what is queued, then stops; the descriptor stays open.
  ~TunPacketWriter();
  TunPacketWriter(const TunPacketWriter&) = delete;
  TunPacketWriter& operator=(const TunPacketWriter&) = delete;

  // One thread only (the loop's). Writes the packet or copies it into the
  // queue; false when it was dropped because the queue was full. The packet
  // goes behind `header` (an empty one when null) on a vnet device.
  bool push(std::span<const uint8_t> packet, const VnetHeader* header = nullptr);
  bool push(std::span<const iovec> pieces, const VnetHeader* header = nullptr);
  // Blocks until everything queued so far has been written.
  void flush();
  // Whether packets go through the thread now.
  bool queuing() const { return queuing_; }

 private:
  struct Batch {
    std::vector<uint8_t> bytes;  // frames as the device takes them
    std::vector<uint32_t> lengths;
  };

  void run();
  // True when a packet came while the thread watched without the lock.
  bool spinForPacket(std::unique_lock<std::mutex>& lk);
  void writeNow(std::span<const iovec> pieces, const VnetHeader& header);
  // Whether more than one core may run this process; read again now and then.
  bool manyCores(uint64_t now);

  const int fd_;
  const bool vnet_;
  const Mode mode_;

  // The pushing thread's own: the mode, and in the current window the time
  // its writes took or the packets it queued.
  bool queuing_ = false;
  uint64_t lastQueued_ = 0;
  uint64_t windowStart_ = 0;
  uint64_t busyNs_ = 0;
  uint32_t windowPackets_ = 0;
  uint64_t coresReadAt_ = 0;
  bool manyCores_ = false;
  std::vector<uint8_t> flat_;  // a packet in too many pieces, copied together

  std::mutex mutex_;
  std::condition_variable wake_, written_;
  Batch queued_;
  bool writing_ = false;  // the thread holds a batch it took
  bool sleeping_ = false;
  bool stop_ = false;
  std::atomic<bool> pending_{false};  // the queue has packets; read by the spin
  std::atomic<bool> spin_{false};     // another core may be free to spin on
  std::thread thread_;
};

}  // namespace quor
