// The TUN writer thread on a socket pair standing in for the device: order,
// the virtio header, packets in pieces, the bound on what may wait, nothing
// accepted lost, and no thread hand-off on one core.
#include "inbound/tun/tun_packet_writer_linux.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quor {
namespace {

struct Pair {
  int ours = -1, device = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
      device = fds[0];
      ours = fds[1];
    }
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (device >= 0) ::close(device);
  }
  // The next packet the "device" took, empty at end of stream.
  std::vector<uint8_t> next() const {
    std::vector<uint8_t> buf(70000);
    ssize_t n = ::recv(ours, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
};

std::vector<uint8_t> packet(uint32_t seq, size_t size) {
  std::vector<uint8_t> p(size, static_cast<uint8_t>(seq));
  std::memcpy(p.data(), &seq, sizeof seq);
  return p;
}

uint32_t seqOf(const std::vector<uint8_t>& p, size_t offset) {
  uint32_t seq = 0;
  std::memcpy(&seq, p.data() + offset, sizeof seq);
  return seq;
}

// Takes what the "device" receives until its end, counting and checking the
// order, at most one packet per `pace`.
struct Receiver {
  uint32_t received = 0;
  bool inOrder = true;
  std::thread thread;
  Receiver(const Pair& pair, std::chrono::microseconds pace) {
    thread = std::thread([this, &pair, pace] {
      for (std::vector<uint8_t> p = pair.next(); !p.empty(); p = pair.next()) {
        if (seqOf(p, 0) != received) inOrder = false;
        ++received;
        std::this_thread::sleep_for(pace);
      }
    });
  }
  void join() { thread.join(); }
};

// Each packet: its size, the pieces it is pushed in, and the virtio header
// it goes behind (none: an empty one).
struct Outgoing {
  size_t size;
  size_t pieces;
  std::optional<VnetHeader> header;
};

TEST(TunPacketWriter, PacketsLeaveInOrderWholeBehindTheHeaderTheDeviceExpects) {
  VnetHeader gso;
  gso.flags = VnetHeader::kNeedsCsum;
  gso.gsoType = VnetHeader::kGsoTcpV4;
  gso.hdrLen = 40;
  gso.gsoSize = 1460;
  gso.csumStart = 20;
  gso.csumOffset = 16;
  const std::vector<Outgoing> out = {{40, 1, {}},  {1500, 3, {}}, {60000, 5, gso},
                                     {9000, 1, gso}, {52, 1, {}},  {30000, TunPacketWriter::kMaxPieces + 10, gso}};
  for (auto [vnet, mode] : {std::pair{true, TunPacketWriter::Mode::Adaptive}, {false, TunPacketWriter::Mode::Adaptive},
                            {true, TunPacketWriter::Mode::AlwaysQueue}, {false, TunPacketWriter::Mode::AlwaysQueue}}) {
    Pair pair;
    ASSERT_GE(pair.device, 0);
    int big = 1 << 20;
    setsockopt(pair.device, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const size_t header = vnet ? 10 : 0;
    auto writer = std::make_unique<TunPacketWriter>(pair.device, vnet, mode);
    for (uint32_t i = 0; i < out.size(); ++i) {
      std::vector<uint8_t> p = packet(i, out[i].size);
      std::vector<iovec> pieces;
      const size_t step = (p.size() + out[i].pieces - 1) / out[i].pieces;
      for (size_t at = 0; at < p.size(); at += step) pieces.push_back({p.data() + at, std::min(step, p.size() - at)});
      EXPECT_TRUE(writer->push(pieces, out[i].header ? &*out[i].header : nullptr));
    }
    EXPECT_TRUE(writer->push(std::span<const uint8_t>()));  // nothing to send
    writer->flush();
    for (uint32_t i = 0; i < out.size(); ++i) {
      auto got = pair.next();
      ASSERT_EQ(got.size(), header + out[i].size) << vnet << " " << i;
      VnetHeader want = out[i].header.value_or(VnetHeader{});
      if (vnet) EXPECT_EQ(std::memcmp(got.data(), &want, header), 0) << "header of packet " << i;
      EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(header), got.end(), packet(i, out[i].size).begin()))
          << "bytes of packet " << i;
    }
  }
}

// A device that stops taking packets: the queue fills to its bound and later
// packets are dropped; every packet accepted before still arrives, in order,
// including those still queued when the writer is destroyed.
TEST(TunPacketWriter, AFullQueueDropsButNothingAcceptedIsLost) {
  Pair pair;
  ASSERT_GE(pair.device, 0);
  int small = 4096;
  setsockopt(pair.device, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto writer = std::make_unique<TunPacketWriter>(pair.device, false, TunPacketWriter::Mode::AlwaysQueue);
  uint32_t accepted = 0;
  while (writer->push(std::span<const uint8_t>(packet(accepted, 1000)))) {
    ++accepted;
    ASSERT_LT(accepted, 2 * TunPacketWriter::kMaxQueuedBytes / 1000) << "the queue has no bound";
  }
  EXPECT_GE(accepted, TunPacketWriter::kMaxQueuedBytes / 1000);
  EXPECT_FALSE(writer->push(std::span<const uint8_t>(packet(accepted, 1000))));

  Receiver reader(pair, std::chrono::microseconds(0));
  writer.reset();  // writes the rest before it returns
  ::shutdown(pair.device, SHUT_WR);  // then the reader sees the end, lost packets or not
  reader.join();
  EXPECT_EQ(reader.received, accepted);
  EXPECT_TRUE(reader.inOrder);
}

// Writes that keep the pusher busy move to the thread, packets still in
// order; once the thread has run dry they are written straight away again.
TEST(TunPacketWriter, SlowWritesMoveToTheThreadAndComeBackWhenItIdles) {
  Pair pair;
  ASSERT_GE(pair.device, 0);
  int small = 4096;
  setsockopt(pair.device, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  TunPacketWriter writer(pair.device, false);
  EXPECT_FALSE(writer.queuing());
  Receiver reader(pair, std::chrono::microseconds(300));  // a device slower than the pusher
  uint32_t sent = 0;
  while (!writer.queuing() && sent < 100000) EXPECT_TRUE(writer.push(std::span<const uint8_t>(packet(sent++, 1000))));
  EXPECT_TRUE(writer.queuing()) << "writes that blocked for long never moved to the thread";
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(writer.push(std::span<const uint8_t>(packet(sent++, 1000))));
  writer.flush();
  // The thread sleeps once it has watched the empty queue for a moment.
  for (int i = 0; i < 500 && writer.queuing(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(writer.push(std::span<const uint8_t>(packet(sent++, 100))));
    writer.flush();
  }
  EXPECT_FALSE(writer.queuing());
  ::shutdown(pair.device, SHUT_WR);
  reader.join();
  EXPECT_EQ(reader.received, sent);
  EXPECT_TRUE(reader.inOrder);
}

// With one core to run on, the thread would only take its time from the
// pusher: however long the writes block, they stay with the pusher.
TEST(TunPacketWriter, OnOneCoreWritesStayWithThePusher) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  {
    Pair pair;
    ASSERT_GE(pair.device, 0);
    int small = 4096;
    setsockopt(pair.device, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    TunPacketWriter writer(pair.device, false);
    Receiver reader(pair, std::chrono::microseconds(300));
    bool queued = false;
    uint32_t sent = 0;
    // Blocked writes worth several windows: on many cores a fifth of this moves them.
    for (; sent < 2000; ++sent) {
      EXPECT_TRUE(writer.push(std::span<const uint8_t>(packet(sent, 1000))));
      queued = queued || writer.queuing();
    }
    EXPECT_FALSE(queued);
    ::shutdown(pair.device, SHUT_WR);
    reader.join();
    EXPECT_EQ(reader.received, sent);
    EXPECT_TRUE(reader.inOrder);
  }
  sched_setaffinity(0, sizeof all, &all);
}

}  // namespace
}  // namespace quor
