#include "inbound/socks5_messages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/socks_addr.h"

namespace quor {

namespace {

// Address at b[0] (ATYP) onwards; need = bytes the address and port take.
bool readAddress(std::span<const uint8_t> b, size_t at, Endpoint& out, size_t& end, bool& incomplete) {
  incomplete = false;
  if (b.size() <= at) {
    incomplete = true;
    return false;
  }
  uint8_t atyp = b[at];
  size_t need;
  if (atyp == 1) need = at + 1 + 4 + 2;
  else if (atyp == 4) need = at + 1 + 16 + 2;
  else if (atyp == 3) {
    if (b.size() <= at + 1) {
      incomplete = true;
      return false;
    }
    need = at + 2 + b[at + 1] + 2;
  } else {
    return false;
  }
  if (b.size() < need) {
    incomplete = true;
    return false;
  }
  uint16_t port = static_cast<uint16_t>((b[need - 2] << 8) | b[need - 1]);
  if (atyp == 1 || atyp == 4) {
    char txt[INET6_ADDRSTRLEN] = {};
    inet_ntop(atyp == 1 ? AF_INET : AF_INET6, &b[at + 1], txt, sizeof(txt));
    out = Endpoint::fromIp(txt, port, atyp == 4);
  } else {
    out = Endpoint::fromHost(std::string(reinterpret_cast<const char*>(&b[at + 2]), b[at + 1]), port);
  }
  end = need;
  return true;
}

}  // namespace

int parseSocks5Greeting(std::span<const uint8_t> b, bool* offersUserPass) {
  if (b.size() < 2) return 0;
  if (b[0] != 5) return -1;
  size_t len = 2 + size_t(b[1]);
  if (b.size() < len) return 0;
  bool offered = std::find(b.begin() + 2, b.begin() + len, uint8_t{2}) != b.begin() + len;
  if (offersUserPass) *offersUserPass = offered;
  return static_cast<int>(len);
}

int parseSocks5UserPass(std::span<const uint8_t> b, std::string& username, std::string& password) {
  if (b.size() < 2) return 0;
  if (b[0] != 1) return -1;
  size_t ulen = b[1];
  if (b.size() < 2 + ulen + 1) return 0;
  size_t plen = b[2 + ulen];
  if (b.size() < 3 + ulen + plen) return 0;
  username.assign(reinterpret_cast<const char*>(&b[2]), ulen);
  password.assign(reinterpret_cast<const char*>(&b[3 + ulen]), plen);
  return static_cast<int>(3 + ulen + plen);
}

int parseSocks5Request(std::span<const uint8_t> b, Endpoint& target, size_t& length) {
  if (b.size() < 4) return 0;
  if (b[0] != 5) return 4;
  bool incomplete = false;
  size_t end = 0;
  if (!readAddress(b, 3, target, end, incomplete)) return incomplete ? 0 : 4;
  length = end;
  if (b[1] == 1) return 1;
  if (b[1] == 3) return 2;
  return 3;
}

bool parseSocks5UdpHeader(std::span<const uint8_t> b, Endpoint& target, size_t& headerLength) {
  if (b.size() < 4 || b[2] != 0) return false;
  if (b[3] == 3 && (b.size() < 5 || b[4] == 0)) return false;
  bool incomplete = false;
  size_t end = 0;
  if (!readAddress(b, 3, target, end, incomplete)) return false;
  if (!isCarriableTarget(target)) return false;
  headerLength = end;
  return true;
}

void writeSocks5UdpHeader(const Endpoint& source, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(payload.size() + 262);
  out.insert(out.end(), {0, 0, 0});
  if (!source.host.empty()) {
    size_t n = std::min<size_t>(source.host.size(), 255);
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), source.host.begin(), source.host.begin() + n);
  } else if (source.ipv6) {
    uint8_t a[16] = {};
    if (inet_pton(AF_INET6, source.ip.c_str(), a) != 1) std::memset(a, 0, 16);
    out.push_back(4);
    out.insert(out.end(), a, a + 16);
  } else {
    uint8_t a[4] = {};
    if (inet_pton(AF_INET, source.ip.c_str(), a) != 1) std::memset(a, 0, 4);
    out.push_back(1);
    out.insert(out.end(), a, a + 4);
  }
  out.push_back(static_cast<uint8_t>(source.port >> 8));
  out.push_back(static_cast<uint8_t>(source.port & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
}

uint8_t socks5ReplyCode(Error e) {
  switch (e) {
    case Error::Ok: return 0x00;
    case Error::Rejected: return 0x02;
    case Error::Closed: return 0x05;
    case Error::Timeout: return 0x06;
    default: return 0x01;
  }
}

std::vector<uint8_t> socks5Reply(uint8_t rep) { return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }

}  // namespace quor
