// IP packets into the user-space TCP/IP stack, as the TUN device and an IP
// tunnel hand them over: TCP with any options and segment order, UDP, ICMP,
// IPv4 and IPv6 fragments.
//
// Input: one byte of setup, then packets, each a 16-bit big-endian length
// and that many bytes.
//   setup bit 0: 0 the TUN stack, 1 the CONNECT-IP client stack (it dials
//                192.0.2.1:80 and opens a UDP socket first)
//   setup bit 1: TUN reads land in buffers their own size (as on a TUN that
//                offloads), so a read past a packet is a read past the heap
//                block; else in 1600-byte pool buffers
//   setup bit 2: IPv6 accepted on the TUN
//   setup bit 3: TUN echo requests taken by an echo handler
//   setup bit 4: CONNECT-IP checksums filled in (else as given)
// So that a mutated input gets past the handshake, a TCP acknowledgement
// number counts from the first sequence number of the stack's last SYN,
// and a TCP or UDP destination port of 0 becomes the port the stack last
// sent from. Streams are read after every packet, and each gets a few bytes
// to send when it opens.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/datagram.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/stream.h"
#include "inbound/tun/net_stack.h"
#include "inbound/tun/tun_device.h"
#include "quicproxy/ip_tunnel_stack.h"

namespace {

using namespace quor;

// What the stack last sent: its SYN's sequence number and its source port.
struct Seen {
  uint32_t synSeq = 0;
  uint16_t tcpPort = 0, udpPort = 0;
};

size_t l4Offset(std::span<const uint8_t> p, uint8_t& proto) {
  if (p.size() < 20) return 0;
  if ((p[0] >> 4) == 4) {
    const size_t hl = size_t(p[0] & 0x0f) * 4;
    // Only the first fragment carries the transport header.
    if (hl < 20 || hl > p.size() || ((p[6] & 0x1f) | p[7]) != 0) return 0;
    proto = p[9];
    return hl;
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    proto = p[6];
    return 40;
  }
  return 0;
}

void noteOutput(Seen& seen, std::span<const uint8_t> p) {
  uint8_t proto = 0;
  const size_t at = l4Offset(p, proto);
  if (!at || p.size() < at + 8) return;
  const uint16_t sport = uint16_t((p[at] << 8) | p[at + 1]);
  if (proto == 17) seen.udpPort = sport;
  if (proto != 6 || p.size() < at + 20) return;
  seen.tcpPort = sport;
  if (p[at + 13] & 0x02)
    seen.synSeq = (uint32_t(p[at + 4]) << 24) | (uint32_t(p[at + 5]) << 16) | (uint32_t(p[at + 6]) << 8) | p[at + 7];
}

uint16_t sum16(const uint8_t* d, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(d[i]) << 8) | d[i + 1];
  if (n & 1) sum += uint32_t(d[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

void fixChecksums(std::vector<uint8_t>& p) {
  uint8_t proto = 0;
  const size_t at = l4Offset(p, proto);
  if (!at || (p[0] >> 4) != 4) return;
  p[10] = p[11] = 0;
  const uint16_t hc = sum16(p.data(), at, 0);
  p[10] = uint8_t(hc >> 8);
  p[11] = uint8_t(hc);
  const size_t total = std::min<size_t>(p.size(), (size_t(p[2]) << 8) | p[3]);
  if ((p[6] & 0x20) || total < at + 8) return;  // the sum covers the whole datagram
  const size_t field = proto == 6 ? 16 : proto == 17 ? 6 : 0;
  if (!field || total < at + field + 2) return;
  p[at + field] = p[at + field + 1] = 0;
  const size_t len = total - at;
  uint32_t pseudo = proto + uint32_t(len);
  for (size_t i = 12; i < 20; i += 2) pseudo += (uint32_t(p[i]) << 8) | p[i + 1];
  const uint16_t c = sum16(p.data() + at, len, pseudo);
  p[at + field] = uint8_t(c >> 8);
  p[at + field + 1] = uint8_t(c);
}

void rewrite(std::vector<uint8_t>& p, const Seen& seen) {
  uint8_t proto = 0;
  const size_t at = l4Offset(p, proto);
  if (!at || (proto != 6 && proto != 17) || p.size() < at + 8) return;
  if (p[at + 2] == 0 && p[at + 3] == 0) {
    const uint16_t port = proto == 6 ? seen.tcpPort : seen.udpPort;
    p[at + 2] = uint8_t(port >> 8);
    p[at + 3] = uint8_t(port);
  }
  if (proto != 6 || p.size() < at + 20 || !(p[at + 13] & 0x10)) return;
  uint32_t ack = (uint32_t(p[at + 8]) << 24) | (uint32_t(p[at + 9]) << 16) | (uint32_t(p[at + 10]) << 8) | p[at + 11];
  ack += seen.synSeq;
  for (int i = 0; i < 4; ++i) p[at + 8 + size_t(i)] = uint8_t(ack >> (24 - 8 * i));
}

class FuzzTun final : public TunDevice {
 public:
  std::vector<uint8_t> next;
  bool has = false;
  bool exactBuffers = false;
  Seen* seen = nullptr;

  IoResult read(std::span<uint8_t> buf) override {
    if (!has) return {0, Error::Again};
    has = false;
    if (next.size() > buf.size()) return {0, Error::Mem};
    if (!next.empty()) std::memcpy(buf.data(), next.data(), next.size());
    return {next.size(), Error::Ok};
  }
  IoResult write(std::span<const uint8_t> packet) override {
    noteOutput(*seen, packet);
    return {packet.size(), Error::Ok};
  }
  IoResult writePieces(PacketPieces pieces, const TcpOffload*) override {
    std::vector<uint8_t> whole;
    for (auto piece : pieces) whole.insert(whole.end(), piece.begin(), piece.end());
    noteOutput(*seen, whole);
    return {whole.size(), Error::Ok};
  }
  int nativeHandle() const override { return -1; }
  uint32_t mtu() const override { return 1500; }
  size_t maxPacket() const override { return exactBuffers ? 65535 : 1500; }
  std::string_view name() const override { return "fuzz"; }
  Error configure(const TunNetConfig&) override { return Error::Ok; }
};

EventLoop& loop() {
  static EventLoop* l = createEventLoop().release();
  return *l;
}

// Runs what the stack left due on the loop (readiness passes, 0 ms timers).
void turn() {
  loop().post([] { loop().stop(); });
  loop().run();
}

void readAll(std::vector<StreamPtr>& streams) {
  static uint8_t buf[65536];
  for (auto& s : streams) {
    if (!s) continue;
    for (int i = 0; i < 64; ++i) {
      IoResult r = s->read(buf, sizeof buf);
      if (r.error != Error::Ok || r.bytes == 0) break;
    }
  }
}

struct Packets {
  const uint8_t* at;
  const uint8_t* end;
  bool next(std::vector<uint8_t>& out) {
    if (end - at < 2) return false;
    size_t n = (size_t(at[0]) << 8) | at[1];
    at += 2;
    n = std::min<size_t>(n, size_t(end - at));
    out.assign(at, at + n);
    at += n;
    return true;
  }
};

void runTun(uint8_t setup, Packets in) {
  Seen seen;
  FuzzTun dev;
  dev.seen = &seen;
  dev.exactBuffers = setup & 0x02;
  std::vector<StreamPtr> streams;
  {
    NetStackPtr stack = createNetStack(loop(), dev);
    if (!stack) __builtin_trap();
    stack->setIpv6Enabled(setup & 0x04);
    stack->setFakeIpRange("198.18.0.0/15");
    stack->enableTcp([&](const Endpoint&, const Endpoint&, StreamPtr s) {
      s->write("hello\n", 6);
      streams.push_back(std::move(s));
    });
    stack->enableUdp([&](const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload) {
      stack->sendUdp(src, dst, payload);
    });
    if (setup & 0x08)
      stack->setIcmpEchoHandler([](const Endpoint&, const Endpoint&, uint16_t, uint16_t, std::span<const uint8_t>) {
        return true;
      });
    std::vector<uint8_t> p;
    while (in.next(p)) {
      rewrite(p, seen);
      dev.next = std::move(p);
      dev.has = true;
      stack->drainDevice();
      readAll(streams);
      turn();
    }
    streams.clear();
  }
  turn();
}

void runTunnel(uint8_t setup, Packets in) {
  Seen seen;
  std::vector<StreamPtr> streams;
  auto stack = LwipClientStack::create(loop(), 1400, [&](std::span<const uint8_t> p) { noteOutput(seen, p); });
  if (!stack) __builtin_trap();
  stack->setAddress("10.0.0.2");
  stack->connect(Endpoint::fromIp("192.0.2.1", 80, false), nullptr, [&](Result<StreamPtr> r) {
    if (r) streams.push_back(std::move(*r));
  });
  DatagramPtr udp = stack->openUdp(nullptr);
  if (udp) udp->sendTo("q", 1, Endpoint::fromIp("192.0.2.1", 53, false));
  turn();
  std::vector<uint8_t> p;
  uint8_t buf[2048];
  while (in.next(p)) {
    rewrite(p, seen);
    if (setup & 0x10) fixChecksums(p);
    stack->input(p);
    readAll(streams);
    if (udp) {
      Endpoint from;
      while (udp->recvFrom(buf, sizeof buf, from).error == Error::Ok) {
      }
    }
    turn();
  }
  streams.clear();
  udp.reset();
  stack.reset();
  turn();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Packets in{data + 1, data + size};
  if (data[0] & 0x01) runTunnel(data[0], in);
  else runTun(data[0], in);
  return 0;
}
