// Small builders for DNS messages used by the DNS tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_message.h"

namespace quor::test {

using Bytes = std::vector<uint8_t>;

inline void putName(Bytes& b, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(uint8_t(dot - start));
    b.insert(b.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  b.push_back(0);
}

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

inline Bytes query(uint16_t id, const std::string& name, uint16_t type, uint16_t cls = 1) {
  Bytes b;
  put16(b, id);
  put16(b, 0x0100);
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  putName(b, name);
  put16(b, type);
  put16(b, cls);
  return b;
}

class ReplyBuilder {
 public:
  ReplyBuilder(uint16_t id, const std::string& name, uint16_t type, uint8_t rcode = 0, bool tc = false) {
    b_ = query(id, name, type);
    b_[2] = uint8_t(0x81 | (tc ? 0x02 : 0));
    b_[3] = uint8_t(0x80 | rcode);
  }
  ReplyBuilder& rawRecord(uint16_t type, uint16_t cls, uint32_t ttl, const Bytes& data) {
    b_.insert(b_.end(), {0xC0, 0x0C});
    put16(b_, type);
    put16(b_, cls);
    put16(b_, uint16_t(ttl >> 16));
    put16(b_, uint16_t(ttl));
    put16(b_, uint16_t(data.size()));
    b_.insert(b_.end(), data.begin(), data.end());
    ++count_;
    b_[6] = uint8_t(count_ >> 8);
    b_[7] = uint8_t(count_);
    return *this;
  }
  ReplyBuilder& a(const std::string& ip, uint32_t ttl) {
    Bytes d(4);
    inet_pton(AF_INET, ip.c_str(), d.data());
    return rawRecord(1, 1, ttl, d);
  }
  ReplyBuilder& aaaa(const std::string& ip, uint32_t ttl) {
    Bytes d(16);
    inet_pton(AF_INET6, ip.c_str(), d.data());
    return rawRecord(28, 1, ttl, d);
  }
  ReplyBuilder& cname(const std::string& target, uint32_t ttl) {
    Bytes d;
    putName(d, target);
    return rawRecord(5, 1, ttl, d);
  }
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
  uint16_t count_ = 0;
};

// The target of the first answer (a PTR record with a pointer owner name).
inline std::string ptrTarget(std::span<const uint8_t> msg) {
  std::string name;
  uint16_t t, c;
  size_t at = parseDnsQuestion(msg, name, t, c);
  if (at == 0 || at + 12 > msg.size()) return "";
  at += 12;
  std::string out;
  while (at < msg.size() && msg[at] != 0) {
    size_t len = msg[at];
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(msg.data() + at + 1), len);
    at += 1 + len;
  }
  return out;
}

}  // namespace quor::test
