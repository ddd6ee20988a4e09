#include "inbound/divert/packet_view.h"

#include <cstdio>
#include <cstring>

namespace quor {
namespace {

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

void readTcpFlags(uint8_t f, bool& syn, bool& ack, bool& rst, bool& fin) {
  syn = f & 0x02;
  ack = f & 0x10;
  rst = f & 0x04;
  fin = f & 0x01;
}

}  // namespace

bool parseIpv4Packet(const uint8_t* b, size_t length, Ipv4PacketView& v) {
  if (!b || length < 20 || (b[0] >> 4) != 4) return false;
  size_t hl = size_t(b[0] & 0x0f) * 4;
  if (hl < 20) return false;
  uint8_t proto = b[9];
  if (proto == 6) {
    if (length < hl + 20) return false;
  } else if (proto == 17) {
    if (length < hl + 8) return false;
  } else {
    return false;
  }
  if ((be16(b + 6) & 0x1fff) != 0) return false;
  v = Ipv4PacketView{};
  v.ip = b;
  v.transport = b + hl;
  v.isUdp = proto == 17;
  v.srcAddr = be32(b + 12);
  v.dstAddr = be32(b + 16);
  v.srcPort = be16(v.transport);
  v.dstPort = be16(v.transport + 2);
  if (!v.isUdp) readTcpFlags(v.transport[13], v.syn, v.ack, v.rst, v.fin);
  return true;
}

bool parseIpv6Packet(const uint8_t* b, size_t length, Ipv6PacketView& v) {
  if (!b || length < 40 || (b[0] >> 4) != 6) return false;
  uint8_t next = b[6];
  if (next == 6) {
    if (length < 60) return false;
  } else if (next == 17) {
    if (length < 48) return false;
  } else {
    return false;
  }
  v = Ipv6PacketView{};
  v.ip = b;
  v.transport = b + 40;
  v.isUdp = next == 17;
  std::memcpy(v.srcAddr, b + 8, 16);
  std::memcpy(v.dstAddr, b + 24, 16);
  v.srcPort = be16(v.transport);
  v.dstPort = be16(v.transport + 2);
  if (!v.isUdp) {
    v.seq = be32(v.transport + 4);
    readTcpFlags(v.transport[13], v.syn, v.ack, v.rst, v.fin);
  }
  return true;
}

void Ipv4PacketView::endpoints(Endpoint& source, Endpoint& destination) const {
  source = Endpoint::fromIp(formatIpv4(srcAddr), srcPort, false);
  destination = Endpoint::fromIp(formatIpv4(dstAddr), dstPort, false);
}

std::optional<uint32_t> parseDottedIpv4(std::string_view text) {
  uint32_t out = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + uint32_t(text[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    out = (out << 8) | v;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string formatIpv4(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return buf;
}

std::string formatIpv6(const uint8_t addr[16]) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = be16(addr + 2 * i);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace quor
