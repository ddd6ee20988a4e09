// The MASQUE wire vocabulary shared by CONNECT-UDP and CONNECT-IP over
// HTTP/3 and HTTP/2: HTTP Datagram payloads and capsules (RFC 9297), the
// ADDRESS_ASSIGN capsule (RFC 9484), the CONNECT-UDP path template
// (RFC 9298) and the meaning of a CONNECT response status.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quor::masque {

constexpr uint64_t kCapsuleDatagram = 0x00;
constexpr uint64_t kCapsuleAddressAssign = 0x01;
constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;
// No capsule longer than this is accepted.
constexpr uint64_t kMaxCapsuleLength = 65535;

// Context ID 0 (one byte), then the payload.
void appendHttpDatagram(std::vector<uint8_t>& out, std::span<const uint8_t> payload);
// A DATAGRAM capsule carrying an HTTP Datagram with Context ID 0.
void appendDatagramCapsule(std::vector<uint8_t>& out, std::span<const uint8_t> payload);

// Splits a request stream's bytes into capsules; every type reaches the
// handler, which picks what it uses.
class CapsuleParser {
 public:
  using Handler = std::function<void(uint64_t type, std::span<const uint8_t> value)>;

  explicit CapsuleParser(Handler handler) : handler_(std::move(handler)) {}
  // False on a capsule announcing more than kMaxCapsuleLength bytes (refused
  // before its value arrives); an incomplete tail waits for more bytes.
  bool feed(std::span<const uint8_t> bytes);
  size_t buffered() const { return buffer_.size(); }

 private:
  Handler handler_;
  std::vector<uint8_t> buffer_;
};

struct AssignedAddress {
  uint64_t requestId = 0;
  bool v6 = false;
  std::string address;  // dotted IPv4, or eight "%x" groups without zero compression
  uint8_t prefixLength = 0;
};

// False when malformed; entries read before the fault stay in out.
bool parseAddressAssign(std::span<const uint8_t> value, std::vector<AssignedAddress>& out);

// Replaces exactly "{target_host}" (percent-encoded) and "{target_port}";
// everything else, other brace names included, is copied as written.
std::string expandUdpTemplate(std::string_view tmpl, std::string_view host, uint16_t port);

// Ok for 2xx; otherwise the error with a message for the log.
Error connectStatusError(int status, std::string& message);

}  // namespace quor::masque
