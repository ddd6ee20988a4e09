#include "dns/dns_message.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/ascii.h"
#include "dns/fake_ip_pool.h"

namespace quor {
namespace {

constexpr size_t kMaxMessage = 65535;

uint16_t rd16(ByteSpan m, size_t at) { return uint16_t((m[at] << 8) | m[at + 1]); }
void wr16(MutableByteSpan m, size_t at, uint16_t v) {
  m[at] = uint8_t(v >> 8);
  m[at + 1] = uint8_t(v);
}

// Reads the name at pos; next is the offset after it (after the first pointer
// when one was followed).
bool readDnsName(ByteSpan msg, size_t pos, std::string& name, size_t& next) {
  name.clear();
  size_t total = 0;
  int pointers = 0;
  bool jumped = false;
  size_t at = pos;
  for (;;) {
    if (at >= msg.size()) return false;
    uint8_t len = msg[at];
    if (len == 0) {
      if (!jumped) next = at + 1;
      return true;
    }
    if (len >= 0xC0) {
      if (at + 1 >= msg.size()) return false;
      if (++pointers > 16) return false;
      size_t target = (size_t(len & 0x3F) << 8) | msg[at + 1];
      if (target >= msg.size()) return false;
      if (!jumped) next = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (len > 63) return false;
    total += len + 1;
    if (total > 255) return false;
    if (at + 1 + len >= msg.size()) return false;  // a terminator must still follow
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i) name.push_back(asciiLower(char(msg[at + 1 + i])));
    at += 1 + len;
  }
}

std::string formatAddressRdata(const uint8_t* data, bool v6) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, data, buf, sizeof buf);
  return buf;
}

std::string ipv4ToText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// Splits at '.' into at most limit+1 labels (so callers can see an excess).
std::vector<std::string_view> splitLabels(std::string_view s, size_t limit) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (out.size() <= limit) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

bool parseInAddrArpa(std::string_view name, uint32_t& addr) {
  constexpr std::string_view suf = ".in-addr.arpa";
  if (name.size() <= suf.size() || !endsWith(name, suf)) return false;
  auto labels = splitLabels(name.substr(0, name.size() - suf.size()), 4);
  if (labels.size() != 4) return false;
  uint32_t octets[4];
  for (int i = 0; i < 4; ++i) {
    auto l = labels[i];
    if (l.empty() || l.size() > 3) return false;
    uint32_t v = 0;
    for (char c : l) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint32_t(c - '0');
    }
    if (v > 255) return false;
    octets[i] = v;
  }
  addr = (octets[3] << 24) | (octets[2] << 16) | (octets[1] << 8) | octets[0];
  return true;
}

bool parseIp6Arpa(std::string_view name, uint8_t out[16]) {
  constexpr std::string_view suf = ".ip6.arpa";
  if (name.size() <= suf.size() || !endsWith(name, suf)) return false;
  auto labels = splitLabels(name.substr(0, name.size() - suf.size()), 32);
  if (labels.size() != 32) return false;
  std::memset(out, 0, 16);
  for (size_t i = 0; i < 32; ++i) {
    auto l = labels[31 - i];  // last label is the highest nibble
    if (l.size() != 1) return false;
    char c = l[0];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    if (i % 2 == 0) out[i / 2] |= uint8_t(v << 4);
    else out[i / 2] |= uint8_t(v);
  }
  return true;
}

bool specialV4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10) || in(0xC6120000, 15) ||
         a >= 0xE0000000;
}

bool specialV6(const uint8_t a[16]) {
  bool zero15 = true;
  for (int i = 0; i < 15; ++i) zero15 = zero15 && a[i] == 0;
  if (zero15 && a[15] <= 1) return true;
  if ((a[0] & 0xFE) == 0xFC) return true;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;
  return a[0] == 0xFF;
}

size_t nxdomainReply(ByteSpan query, MutableByteSpan out) {
  if (query.size() < 12 || out.size() < query.size()) return 0;
  std::memcpy(out.data(), query.data(), query.size());
  out[2] |= 0x80;
  out[3] = 0x83;
  return query.size();
}

size_t buildPtrAnswer(ByteSpan query, size_t questionEnd, std::string_view domain,
                      MutableByteSpan out) {
  if (questionEnd > query.size() || out.size() < questionEnd + 12) return 0;
  std::memcpy(out.data(), query.data(), questionEnd);
  out[2] |= 0x80;
  out[3] = 0x80;
  wr16(out, 6, 1);
  wr16(out, 8, 0);
  wr16(out, 10, 0);
  size_t p = questionEnd;
  const uint8_t rr[] = {0xC0, 0x0C, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  std::memcpy(out.data() + p, rr, sizeof rr);
  p += sizeof rr;
  size_t rdlenAt = p;
  p += 2;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return 0;
    if (p + 1 + label.size() > out.size()) return 0;
    out[p++] = uint8_t(label.size());
    std::memcpy(out.data() + p, label.data(), label.size());
    p += label.size();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (p + 1 > out.size()) return 0;
  out[p++] = 0;
  wr16(out, rdlenAt, uint16_t(p - rdlenAt - 2));
  return p;
}

}  // namespace

uint16_t dnsMessageId(ByteSpan msg) { return msg.size() < 2 ? 0 : rd16(msg, 0); }

size_t buildDnsQuery(MutableByteSpan out, uint16_t id, std::string_view name, uint16_t qtype) {
  if (out.size() < 12 || name.empty()) return 0;
  std::memset(out.data(), 0, 12);
  wr16(out, 0, id);
  wr16(out, 2, 0x0100);
  wr16(out, 4, 1);
  size_t p = 12;
  size_t encoded = 0;
  size_t labels = 0;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string_view::npos ? name.size() : dot;
    size_t len = end - start;
    if (len == 0 || len > 63) return 0;  // empty label other than a trailing dot
    if (p + 1 + len > out.size()) return 0;
    encoded += len + 1;
    if (encoded + 1 > 255) return 0;
    out[p++] = uint8_t(len);
    for (size_t i = 0; i < len; ++i) out[p++] = uint8_t(asciiLower(name[start + i]));
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels == 0) return 0;
  if (p + 5 > out.size()) return 0;
  out[p++] = 0;
  wr16(out, p, qtype);
  wr16(out, p + 2, 1);
  return p + 4;
}

size_t parseDnsQuestion(ByteSpan msg, std::string& name, uint16_t& qtype, uint16_t& qclass) {
  if (msg.size() < 12 || msg.size() > kMaxMessage) return 0;
  if (msg[4] != 0 || msg[5] != 1) return 0;
  size_t next = 0;
  if (!readDnsName(msg, 12, name, next) || name.empty()) return 0;
  if (next != 12 + name.size() + 2) return 0;  // compressed question names are refused
  if (next + 4 > msg.size()) return 0;
  qtype = rd16(msg, next);
  qclass = rd16(msg, next + 2);
  return next + 4;
}

bool parseDnsResponse(ByteSpan msg, DnsResponse& out) {
  out = DnsResponse{};
  if (msg.size() < 12 || msg.size() > kMaxMessage) return false;
  if (!(msg[2] & 0x80)) return false;
  out.id = rd16(msg, 0);
  out.rcode = msg[3] & 0x0F;
  out.truncated = (msg[2] & 0x02) != 0;
  uint16_t qd = rd16(msg, 4), an = rd16(msg, 6);
  size_t pos = 12;
  std::string name;
  for (uint16_t q = 0; q < qd; ++q) {
    size_t next = 0;
    if (!readDnsName(msg, pos, name, next)) return false;
    if (next + 4 > msg.size()) return false;
    if (q == 0) {
      out.questionName = name;
      out.questionType = rd16(msg, next);
    }
    pos = next + 4;
  }
  for (uint16_t a = 0; a < an; ++a) {
    size_t next = 0;
    if (!readDnsName(msg, pos, name, next)) return false;
    if (next + 10 > msg.size()) return false;
    uint16_t type = rd16(msg, next), cls = rd16(msg, next + 2);
    uint32_t ttl = (uint32_t(rd16(msg, next + 4)) << 16) | rd16(msg, next + 6);
    uint16_t rdlen = rd16(msg, next + 8);
    size_t data = next + 10;
    if (data + rdlen > msg.size()) return false;
    if (cls == 1) {
      if ((type == 1 || type == 28) && (rdlen == 4 || rdlen == 16)) {
        out.addresses.push_back({formatAddressRdata(msg.data() + data, rdlen == 16), rdlen == 16, ttl});
      } else if (type == 5) {
        std::string target;
        size_t after = 0;
        if (readDnsName(msg.first(data + rdlen), data, target, after) && !target.empty())
          out.cnames.push_back(std::move(target));
      }
    }
    pos = data + rdlen;
  }
  return true;
}

std::string rcodeName(uint8_t rcode) {
  switch (rcode) {
    case 0: return "NOERROR";
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    default: return "RCODE" + std::to_string(unsigned(rcode));
  }
}

std::string rrTypeName(uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    case 255: return "ANY";
    default: return "TYPE" + std::to_string(type);
  }
}

bool isLocalDnsName(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  if (name.find('.') == std::string_view::npos) return true;
  static constexpr std::string_view kSuffixes[] = {"lan", "home", "home.arpa", "internal",
                                                   "intranet", "corp", "localdomain"};
  for (auto suf : kSuffixes) {
    if (name.size() <= suf.size() + 1) continue;
    auto tail = name.substr(name.size() - suf.size() - 1);
    if (tail[0] != '.') continue;
    bool eq = true;
    for (size_t i = 0; i < suf.size(); ++i) eq = eq && asciiLower(tail[i + 1]) == suf[i];
    if (eq) return true;
  }
  return false;
}

size_t answerLocalPtr(FakeIpPool* pool, ByteSpan query, MutableByteSpan out) {
  std::string name;
  uint16_t qtype = 0, qclass = 0;
  size_t qend = parseDnsQuestion(query, name, qtype, qclass);
  if (qend == 0 || qclass != 1 || qtype != 12) return 0;
  uint32_t v4 = 0;
  if (parseInAddrArpa(name, v4)) {
    std::string text = ipv4ToText(v4);
    if (pool && pool->contains(text)) {
      if (auto domain = pool->domainOf(text)) return buildPtrAnswer(query, qend, *domain, out);
      return nxdomainReply(query, out);
    }
    if (specialV4(v4)) return nxdomainReply(query, out);
    return 0;
  }
  uint8_t v6[16];
  if (parseIp6Arpa(name, v6)) return specialV6(v6) ? nxdomainReply(query, out) : 0;
  return 0;
}

size_t buildErrorReply(ByteSpan query, MutableByteSpan out, uint8_t rcode) {
  if (query.size() < 12 || out.size() < query.size()) return 0;
  std::memcpy(out.data(), query.data(), query.size());
  out[2] |= 0x80;
  out[3] = uint8_t(0x80 | (rcode & 0x0F));
  return query.size();
}

}  // namespace quor
