#include "transport/http/masque_codec.h"

#include <cstdio>

#include "core/quic_varint.h"
#include "core/url_util.h"

namespace quor::masque {

void appendHttpDatagram(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  out.push_back(0x00);
  out.insert(out.end(), payload.begin(), payload.end());
}

void appendDatagramCapsule(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  appendQuicVarint(out, kCapsuleDatagram);
  appendQuicVarint(out, payload.size() + 1);
  appendHttpDatagram(out, payload);
}

bool CapsuleParser::feed(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  size_t used = 0;
  while (used < buffer_.size()) {
    ByteReader at(buffer_.data() + used, buffer_.size() - used);
    ByteReader afterType, afterLength;
    uint64_t type = 0, length = 0;
    if (!at.readQuicVarint(type, afterType) || !afterType.readQuicVarint(length, afterLength)) break;
    if (length > kMaxCapsuleLength) return false;
    if (afterLength.size < length) break;
    handler_(type, std::span<const uint8_t>(afterLength.data, static_cast<size_t>(length)));
    used = static_cast<size_t>(afterLength.data - buffer_.data()) + static_cast<size_t>(length);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(used));
  return true;
}

bool parseAddressAssign(std::span<const uint8_t> value, std::vector<AssignedAddress>& out) {
  ByteReader r(value);
  while (!r.empty()) {
    AssignedAddress a;
    ByteReader rest;
    if (!r.readQuicVarint(a.requestId, rest) || rest.empty()) return false;
    const uint8_t version = rest.data[0];
    if (version != 4 && version != 6) return false;
    a.v6 = version == 6;
    const size_t addrLen = a.v6 ? 16 : 4;
    if (rest.size < 1 + addrLen + 1) return false;
    const uint8_t* addr = rest.data + 1;
    a.prefixLength = addr[addrLen];
    if (a.prefixLength > (a.v6 ? 128 : 32)) return false;
    char buf[8];
    for (size_t i = 0; i < addrLen; i += a.v6 ? 2 : 1) {
      if (i) a.address += a.v6 ? ':' : '.';
      if (a.v6) {
        snprintf(buf, sizeof buf, "%x", (unsigned{addr[i]} << 8) | addr[i + 1]);
      } else {
        snprintf(buf, sizeof buf, "%u", unsigned{addr[i]});
      }
      a.address += buf;
    }
    out.push_back(std::move(a));
    r = ByteReader(rest.data + 1 + addrLen + 1, rest.size - (1 + addrLen + 1));
  }
  return true;
}

std::string expandUdpTemplate(std::string_view tmpl, std::string_view host, uint16_t port) {
  std::string out;
  out.reserve(tmpl.size() + host.size() * 3);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      const size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view name = tmpl.substr(i + 1, close - i - 1);
        if (name == "target_host") {
          appendPercentEncoded(out, host);
          i = close;
          continue;
        }
        if (name == "target_port") {
          out += std::to_string(port);
          i = close;
          continue;
        }
      }
    }
    out += tmpl[i];
  }
  return out;
}

Error connectStatusError(int status, std::string& message) {
  const std::string code = std::to_string(status);
  if (status >= 200 && status <= 299) return Error::Ok;
  switch (status) {
    case 401:
    case 407:
      message = "auth failed (" + code + ", check username/password)";
      return Error::Proto;
    case 403:
      message = "server rejected (403)";
      return Error::Rejected;
    case 404:
      message = "wrong path (404, check path)";
      return Error::Proto;
    case 405:
    case 501:
      message = "server does not support this CONNECT (" + code + ")";
      return Error::Proto;
    case 502:
    case 503:
    case 504:
      message = "server could not reach target (" + code + ")";
      return Error::Io;
    default:
      message = "unexpected response status " + code;
      return Error::Proto;
  }
}

}  // namespace quor::masque
