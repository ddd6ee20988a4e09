#include "quicproxy/hy2/hy2_codec.h"

#include "core/ip_addr.h"
#include "core/quic_varint.h"
#include "core/random.h"

namespace quor::hy2 {

namespace {

uint64_t random64() {
  uint64_t v = 0;
  fillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof(v)));
  return v;
}

}  // namespace

std::string randomPadding(size_t min, size_t max) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t n = min < max ? min + random64() % (max - min + 1) : min;
  std::vector<uint8_t> bytes(n);
  fillRandom(bytes);
  std::string out(n, 'a');
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % 62];
  return out;
}

std::string endpointText(const Endpoint& e) {
  const std::string& host = e.host.empty() ? e.ip : e.host;
  std::string out;
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
  return out + ":" + std::to_string(e.port);
}

bool parseAddressText(std::string_view text, Endpoint& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  uint8_t raw[16];
  bool v6 = false;
  if (parseIp(host, raw, v6)) {
    out = Endpoint::fromIp(std::string(host), static_cast<uint16_t>(p), v6);
  } else {
    out = Endpoint::fromHost(std::string(host), static_cast<uint16_t>(p));
  }
  return true;
}

std::vector<uint8_t> writeTcpRequest(std::string_view address) {
  std::string padding = randomPadding(64, 512);
  std::vector<uint8_t> out;
  out.reserve(2 + quicVarintSize(address.size()) + address.size() + 2 + padding.size());
  appendQuicVarint(out, kTcpRequestType);
  appendQuicVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  appendQuicVarint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

bool TcpResponseParser::feedVarint(uint8_t b, uint64_t& value) {
  if (varintHave_ == 0) varintLen_ = size_t{1} << (b >> 6);
  varint_[varintHave_++] = b;
  if (varintHave_ < varintLen_) return false;
  readQuicVarint(varint_, varintHave_, value);
  varintHave_ = 0;
  return true;
}

void TcpResponseParser::feed(uint8_t b) {
  uint64_t v = 0;
  switch (state_) {
    case Status:
      status_ = b;
      state_ = MessageLength;
      break;
    case MessageLength:
      if (!feedVarint(b, v)) break;
      if (v > kMaxTcpMessage) {
        state_ = Failed;
      } else {
        remaining_ = v;
        state_ = v == 0 ? PaddingLength : Message;
      }
      break;
    case Message:
      message_.push_back(static_cast<char>(b));
      if (--remaining_ == 0) state_ = PaddingLength;
      break;
    case PaddingLength:
      if (!feedVarint(b, v)) break;
      if (v > kMaxTcpPadding) {
        state_ = Failed;
      } else {
        remaining_ = v;
        state_ = v == 0 ? Done : Padding;
      }
      break;
    case Padding:
      if (--remaining_ == 0) state_ = Done;
      break;
    case Done:
    case Failed:
      break;
  }
}

std::vector<std::vector<uint8_t>> fragmentUdp(uint32_t sessionId, std::string_view address,
                                              std::span<const uint8_t> payload, size_t limit) {
  std::vector<std::vector<uint8_t>> out;
  const size_t header = 8 + quicVarintSize(address.size()) + address.size();
  auto build = [&](uint16_t packetId, uint8_t id, uint8_t count, std::span<const uint8_t> part) {
    std::vector<uint8_t> m;
    m.reserve(header + part.size());
    for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<uint8_t>(sessionId >> s));
    m.push_back(static_cast<uint8_t>(packetId >> 8));
    m.push_back(static_cast<uint8_t>(packetId));
    m.push_back(id);
    m.push_back(count);
    appendQuicVarint(m, address.size());
    m.insert(m.end(), address.begin(), address.end());
    m.insert(m.end(), part.begin(), part.end());
    out.push_back(std::move(m));
  };
  if (header + payload.size() <= limit) {
    build(0, 0, 1, payload);
    return out;
  }
  if (header >= limit) return out;
  const size_t piece = limit - header;
  const size_t n = (payload.size() + piece - 1) / piece;
  if (n > 255) return out;
  const uint16_t packetId = static_cast<uint16_t>(random64() % 65535 + 1);
  for (size_t i = 0; i < n; ++i) {
    build(packetId, static_cast<uint8_t>(i), static_cast<uint8_t>(n), payload.subspan(i * piece, std::min(piece, payload.size() - i * piece)));
  }
  return out;
}

bool parseUdpMessage(std::span<const uint8_t> f, UdpMessage& out) {
  if (f.size() < 9) return false;
  uint64_t alen = 0;
  size_t vlen = readQuicVarint(f.data() + 8, f.size() - 8, alen);
  if (vlen == 0 || alen < 1 || alen > kMaxUdpAddress || 8 + vlen + alen > f.size()) return false;
  out.sessionId = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
  out.packetId = static_cast<uint16_t>(f[4] << 8 | f[5]);
  out.fragmentId = f[6];
  out.fragmentCount = f[7];
  out.address = std::string_view(reinterpret_cast<const char*>(f.data() + 8 + vlen), alen);
  out.payload = f.subspan(8 + vlen + alen);
  return true;
}

bool UdpReassembler::feed(const UdpMessage& m, std::vector<uint8_t>& packet) {
  if (m.fragmentCount <= 1) {
    packet.assign(m.payload.begin(), m.payload.end());
    return true;
  }
  if (m.fragmentId >= m.fragmentCount) return false;
  if (m.packetId != packetId_ || m.fragmentCount != parts_.size()) {
    packetId_ = m.packetId;
    parts_.assign(m.fragmentCount, {});
    have_.assign(m.fragmentCount, false);
    count_ = 0;
  }
  if (have_[m.fragmentId]) return false;
  parts_[m.fragmentId].assign(m.payload.begin(), m.payload.end());
  have_[m.fragmentId] = true;
  if (++count_ < parts_.size()) return false;
  packet.clear();
  for (auto& p : parts_) packet.insert(packet.end(), p.begin(), p.end());
  parts_.clear();
  have_.clear();
  count_ = 0;
  packetId_ = 0;
  return true;
}

}  // namespace quor::hy2
