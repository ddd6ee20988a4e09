#include "proxy/vless/vless_codec.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <cstring>

#include "core/encoding.h"
#include "core/ip_addr.h"

namespace quor {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

bool parseUuid(std::string_view text, VlessUuid& out) {
  std::string digits;
  for (char c : text)
    if (c != '-') digits.push_back(c);
  std::vector<uint8_t> v;
  if (digits.size() != 32 || !decodeHex(digits, v) || v.size() != 16) return false;
  std::copy(v.begin(), v.end(), out.begin());
  return true;
}

bool writeVlessAddr(const Endpoint& ep, std::vector<uint8_t>& out) {
  if (!ep.host.empty()) {
    if (ep.host.size() > 255) return false;
    put16(out, ep.port);
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(ep.host.size()));
    out.insert(out.end(), ep.host.begin(), ep.host.end());
    return true;
  }
  uint8_t addr[16];
  bool v6 = false;
  if (ep.ip.empty() || !parseIp(ep.ip, addr, v6)) return false;
  put16(out, ep.port);
  if (v6) {
    out.push_back(3);
    out.insert(out.end(), addr, addr + 16);
  } else {
    out.push_back(1);
    out.insert(out.end(), addr + 12, addr + 16);
  }
  return true;
}

int64_t readVlessAddr(std::span<const uint8_t> b, uint16_t port, Endpoint& out) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case 1: {
      if (b.size() < 5) return 0;
      char text[16];
      snprintf(text, sizeof text, "%u.%u.%u.%u", b[1], b[2], b[3], b[4]);
      out = Endpoint::fromIp(text, port, false);
      return 5;
    }
    case 2: {
      if (b.size() < 2) return 0;
      size_t n = b[1];
      if (n == 0) return -1;
      if (b.size() < 2 + n) return 0;
      out = Endpoint::fromHost(std::string(reinterpret_cast<const char*>(b.data() + 2), n), port);
      return static_cast<int64_t>(2 + n);
    }
    case 3: {
      if (b.size() < 17) return 0;
      char text[48];
      int len = 0;
      for (int i = 0; i < 16; i += 2)
        len += snprintf(text + len, sizeof text - len, i ? ":%x" : "%x", (b[1 + i] << 8) | b[2 + i]);
      out = Endpoint::fromIp(text, port, true);
      return 17;
    }
    default:
      return -1;
  }
}

bool buildVlessRequest(const VlessUuid& uuid, const Endpoint& target, std::string_view flow, uint8_t command,
                       std::vector<uint8_t>& out) {
  out.clear();
  out.push_back(0);
  out.insert(out.end(), uuid.begin(), uuid.end());
  if (flow.empty() || flow.size() > 253) {
    out.push_back(0);
  } else {
    out.push_back(static_cast<uint8_t>(flow.size() + 2));
    out.push_back(0x0A);
    out.push_back(static_cast<uint8_t>(flow.size()));
    out.insert(out.end(), flow.begin(), flow.end());
  }
  out.push_back(command);
  if (command == vless::kMux) return true;
  if (!writeVlessAddr(target, out)) {
    out.clear();
    return false;
  }
  return true;
}

bool encodeXudpFrame(bool first, const Endpoint& dest, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.size() > 65535) return false;
  const size_t start = out.size();
  out.insert(out.end(), {0, 0, 0, 0});
  out.push_back(first ? xudp::kNew : xudp::kKeep);
  out.push_back(xudp::kOptData);
  out.push_back(2);  // UDP
  if (!writeVlessAddr(dest, out)) {
    out.resize(start);
    return false;
  }
  if (first) out.insert(out.end(), 8, 0);  // global id
  const size_t meta = out.size() - start - 2;
  out[start] = static_cast<uint8_t>(meta >> 8);
  out[start + 1] = static_cast<uint8_t>(meta);
  put16(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

int64_t decodeXudpFrame(std::span<const uint8_t> b, XudpFrame& out) {
  if (b.size() < 2) return 0;
  const size_t meta = (static_cast<size_t>(b[0]) << 8) | b[1];
  if (meta < 4) return -1;
  if (b.size() < 2 + meta) return 0;
  XudpFrame f;
  f.status = b[4];
  f.option = b[5];
  const bool wantAddr = f.status == xudp::kNew || (f.status == xudp::kKeep && meta > 4);
  if (wantAddr) {
    // network (1), port (2), then the address, all inside the metadata.
    if (meta < 4 + 3) return -1;
    uint16_t port = static_cast<uint16_t>((b[7] << 8) | b[8]);
    int64_t n = readVlessAddr(b.subspan(9, meta - 7), port, f.address);
    if (n <= 0) return -1;
    f.hasAddress = true;
  }
  size_t used = 2 + meta;
  if (f.option & xudp::kOptData) {
    if (b.size() < used + 2) return 0;
    size_t n = (static_cast<size_t>(b[used]) << 8) | b[used + 1];
    if (b.size() < used + 2 + n) return 0;
    f.data = b.subspan(used + 2, n);
    used += 2 + n;
  }
  out = f;
  return static_cast<int64_t>(used);
}

}  // namespace quor
